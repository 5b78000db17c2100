// Helpers of the model-file tests (see model_file_helpers.h).
#include "model_file_helpers.h"

#include "model/model-loader.h"

#include "gguf.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Builds small model files for tests and reads loaded tensors back as plain values. The
// safetensors and zip writers return whole files as byte strings, which write_bytes puts on disk,
// usually under a scratch_dir that deletes them when it goes out of scope. The GGUF writer goes
// straight to a path, because ggml lays that file out from real tensors. On the reading side,
// load_all_f32 gives a filled ModelLoader F32 memory for its tensors and copies the results out,
// so the caller owns no ggml context.
std::string fixture_path(const std::string & relative) {
    return std::string(QLFN_IMAGEGEN_FIXTURES) + "/" + relative;
}

// Values run from -16 to 15.875 in steps of 1/8, so F16 and F32 both hold them exactly and tests
// can compare without a tolerance. For salt 1 and k 2 the sum is 11, and (11 - 128) / 8 gives
// -14.625. The pattern repeats after 256 elements.
float fixture_value(int salt, int64_t k) {
    return (float) (((3 * k + 5 * salt) % 256) - 128) / 8.0f;
}

scratch_dir::scratch_dir() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char templ[] = "/tmp/qlfn_imagegen_XXXXXX";
    const char * made = mkdtemp(templ);
    if (made == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    } else {
        path = made;
    }
}

scratch_dir::~scratch_dir() {
    // An empty path means the constructor got no directory, so there is nothing to remove. The
    // error_code overload reports a failed removal in ec instead of throwing out of a destructor.
    if (!path.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
}

void write_bytes(const std::string & path, const std::string & bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), (std::streamsize) bytes.size());
}

std::string read_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // An empty file inserts no characters and sets the stream's fail bit, but str() still returns
    // the empty string.
    ss << in.rdbuf();
    return ss.str();
}

std::string safetensors_bytes(const std::string & header, size_t data_bytes, int64_t header_length) {
    // Zero is a length that can be forced too; just negative values select the header's real size.
    const uint64_t n = header_length >= 0 ? (uint64_t) header_length : header.size();
    std::string out;
    for (int i = 0; i < 8; ++i) {
        // The length prefix is eight bytes, lowest first: 300 is written as 2c 01 and six zero
        // bytes.
        out += (char) ((n >> (8 * i)) & 0xff);
    }
    return out + header + std::string(data_bytes, '\0');
}

std::string safetensors_of(const std::vector<st_tensor> & tensors) {
    std::string header = "{";
    std::string data;
    for (const st_tensor & t : tensors) {
        // Every dtype other than F32 is counted as two bytes, which fits F16 and BF16. An empty
        // shape leaves the size of one element.
        size_t bytes = t.dtype == "F32" ? 4 : 2;
        std::string shape;
        for (int64_t s : t.shape) {
            bytes *= (size_t) s;
            shape += (shape.empty() ? "" : ",") + std::to_string(s);
        }
        const std::string content = t.data.empty() ? std::string(bytes, '\0') : t.data;
        // The offsets are the size of data before and after this tensor, so data must be appended
        // only after the entry is written. An F32 tensor of 4 elements followed by an F16 one of 3
        // gets [0,16] and [16,22]. A header longer than its opening brace already has an entry and
        // needs a comma.
        header += (header.size() > 1 ? "," : "") + std::string("\"") + t.name + "\":{\"dtype\":\"" + t.dtype +
                  "\",\"shape\":[" + shape + "],\"data_offsets\":[" + std::to_string(data.size()) + "," +
                  std::to_string(data.size() + content.size()) + "]}";
        data += content;
    }
    return safetensors_bytes(header + "}", 0) + data;
}

std::string zip_bytes(const std::vector<zip_member> & members, bool is_deflated) {
    zip_error_t   error;
    zip_source_t * src = zip_source_buffer_create(nullptr, 0, 0, &error);
    // The archive takes over one reference to src and drops it in zip_close. This extra reference
    // keeps the buffer alive to be read afterwards.
    zip_source_keep(src);
    zip_t * za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
    for (const zip_member & m : members) {
        // The last argument 0 leaves the content owned by members, which must stay alive until
        // zip_close reads it.
        zip_source_t * data = zip_source_buffer(za, m.content.data(), m.content.size(), 0);
        const zip_int64_t i = zip_file_add(za, m.name.c_str(), data, ZIP_FL_OVERWRITE);
        zip_set_file_compression(za, (zip_uint64_t) i, is_deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 9);
    }
    // libzip compresses and writes the members only here, so src holds no finished archive before
    // this call.
    zip_close(za);
    zip_source_open(src);
    zip_source_seek(src, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    std::string out((size_t) size, '\0');
    zip_source_read(src, &out[0], (zip_uint64_t) size);
    zip_source_close(src);
    zip_source_free(src);
    return out;
}

std::map<std::string, std::vector<float>> load_all_f32(ModelLoader & loader, std::vector<std::string> * order) {
    std::map<std::string, std::vector<float>> values;
    ggml_init_params params = {ggml_tensor_overhead() + 1, nullptr, true};
    std::vector<ggml_context *> contexts;
    std::vector<std::pair<std::string, ggml_tensor *>> loaded;
    const bool ok = loader.load_tensors(
        [&](const TensorStorage & ts, ggml_tensor ** dst) {
            // Each tensor gets a context of its own, sized for its header, four bytes per element
            // and some room for alignment. With no_alloc false the data lies inside that context.
            params.mem_size = ggml_tensor_overhead() + (size_t) ts.element_count() * 4 + 64;
            params.no_alloc = false;
            contexts.push_back(ggml_init(params));
            *dst = ggml_new_tensor(contexts.back(), GGML_TYPE_F32, std::max(1, std::min(ts.n_dims, 4)), ts.ne);
            loaded.emplace_back(ts.name, *dst);
            return true;
        },
        nullptr);
    EXPECT_TRUE(ok);
    // The callback only hands out memory, so the values are copied after load_tensors has returned
    // and before the contexts that hold them are freed.
    for (const auto & entry : loaded) {
        const float * data = (const float *) entry.second->data;
        values[entry.first] = std::vector<float>(data, data + ggml_nelements(entry.second));
        if (order) {
            order->push_back(entry.first);
        }
    }
    for (ggml_context * ctx : contexts) {
        ggml_free(ctx);
    }
    return values;
}

void write_gguf_zeros(const std::string & path, const std::vector<gguf_zeros> & tensors) {
    size_t bytes = 0;
    for (const gguf_zeros & t : tensors) {
        int64_t n = 1;
        for (int64_t d : t.ne) {
            n *= d;
        }
        // A ggml context can't grow, so the room for all tensors is added up first. A shape of {2,
        // 2, 2} counts as 8 elements.
        bytes += ggml_tensor_overhead() + ggml_row_size(t.type, n) + GGML_MEM_ALIGN;
    }
    ggml_context * ctx = ggml_init({bytes, nullptr, false});
    ASSERT_NE(ctx, nullptr);
    gguf_context * gguf = gguf_init_empty();
    for (const gguf_zeros & t : tensors) {
        ggml_tensor * tensor = ggml_new_tensor(ctx, t.type, (int) t.ne.size(), t.ne.data());
        ggml_set_name(tensor, t.name.c_str());
        memset(tensor->data, 0, ggml_nbytes(tensor));
        gguf_add_tensor(gguf, tensor);
    }
    // The false argument writes the tensor data as well as the descriptions. The data still lies
    // in ctx, so ctx is freed after the write.
    EXPECT_TRUE(gguf_write_to_file(gguf, path.c_str(), false));
    gguf_free(gguf);
    ggml_free(ctx);
}
