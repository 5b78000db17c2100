// The several-row F16 dot of rows of one or two steps per chain (heads of 32 or 64 values: a
// decoding step's keys against its query heads) on sixteen lanes, for processors with AVX-512F.
// Rows q and q + 4 of a block of eight share a register, each half doing what the eight-lane form
// does for its row (the same widened values, the same multiply-adds from zero in the same order,
// the same joins), and the horizontal sums are the eight-lane form's, so both give the same bits.
#pragma once

#include <stddef.h>
#include <stdint.h>

// True where the processor (and the OS) runs the form below; checked once.
bool quant_has_avx512f();

// Eight rows x (bx bytes apart) of 32 * steps half values (steps 1 or 2) against n_cols (1 to 8)
// widened columns y (by floats apart): s[r + c * bs] as the eight-lane held-row form writes it.
void ggml_vec_dot_f16_held_rows_avx512(int steps, int n_cols, const uint16_t * x, size_t bx, const float * y,
                                       size_t by, float * s, size_t bs);
