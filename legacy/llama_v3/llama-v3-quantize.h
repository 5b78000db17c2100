// Internal pieces of the v3 quantiser: what the tests reach, and the chunk runner the v2 quantiser
// shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

struct llama_v3_file;

// Whether layer i of n gets the wider type under the mixing k-quant file types: the first and last
// eighth, and every third layer between.
bool llama_v3_use_more_bits(int i_layer, int num_layers);

// Quantises `nelements` values in 16384-element chunks taken from a shared counter by up to `nthread`
// threads (the caller among them; `workers` holds the others and only grows, so a run reuses it).
// chunk(first, n, hist) quantises elements first .. first + n - 1 and returns its bytes; each thread
// adds its own 16-bin histogram into `hist` once, when the counter runs out. Returns the bytes of all
// chunks. n always fits an int (the row functions count in int); first need not.
size_t llama_v3_quantize_in_chunks(size_t nelements, int nthread, std::vector<std::thread> & workers, int64_t * hist,
                                   const std::function<size_t(size_t first, size_t n, int64_t * hist)> & chunk);

// Calls piece(first, count) over 0 .. n - 1 in consecutive pieces that fit an int, each a multiple
// of `align` (n is); one piece when n itself fits.
void llama_v3_in_int_pieces(size_t n, size_t align, const std::function<void(size_t first, int count)> & piece);

// Writes zero bytes up to the next multiple of 32 from the start of the file, where a record's data
// starts. Written rather than sought past: after a record without data nothing would fill the gap,
// and the file would end before its data starts.
void llama_v3_write_data_gap(llama_v3_file & file);
