// Loading whisper files: the vocabulary and its special ids, the names of ids the file has no
// record for, what the load logs, and a table of malformed files (bad fields, cuts at every record
// boundary and inside a tensor) that must each give a null context with an error line.
#include "irregular-paths.h"
#include "whisper_fixture.h"

#include <cstring>
#include <functional>

#include <unistd.h>

namespace {

// Overwrites four bytes in place, in the host's byte order. The length stays the same, so the
// offsets recorded in a tiny_whisper_file still fit the edited bytes. Nothing checks the range:
// `at + 4` must lie within the vector.
void put_i32(std::vector<uint8_t> & bytes, size_t at, int32_t v) {
    memcpy(bytes.data() + at, &v, sizeof(v));
}

// Offsets of the header fields.
constexpr size_t k_n_vocab = 4, k_n_audio_ctx = 8, k_n_audio_state = 12, k_n_audio_head = 16, k_n_audio_layer = 20,
                 k_n_text_ctx = 24, k_n_text_state = 28, k_n_text_head = 32, k_n_mels = 40, k_ftype = 44,
                 k_filter_n_mel = 48, k_filter_n_fft = 52;

// A small F16 model (its token embedding dominates).
const tiny_whisper_file & small_model() {
    // Built on the first call and shared by reference by the tests after it. Those that need other
    // bytes edit a copy, because a change here would reach each later test and would no longer
    // match the recorded offsets.
    static const tiny_whisper_file file = [] {
        tiny_whisper_config c;
        c.ftype = 1;
        c.n_audio_ctx = 64;
        c.n_text_ctx = 32;
        return tiny_whisper(c);
    }();
    return file;
}

// Checks both directions of the vocabulary: id to text through the record and the public call,
// then text to id through the tokenizer, where a duplicate text makes the answer depend on the
// load order.
TEST(WhisperLoad, TokenTextsComeBackByteForByte) {
    log_capture log;
    whisper_context_ptr ctx = load_no_state(small_model());
    ASSERT_TRUE(ctx) << log.all();
    const std::vector<std::string> texts = tiny_whisper_vocab();
    for (size_t id = 0; id < texts.size(); ++id) {
        // The C text ends at the first zero byte: the one-byte text of id 0 is checked in the record.
        EXPECT_EQ(ctx->vocab.id_to_token[id], texts[id]) << id;
        if (id > 0) {
            EXPECT_EQ(std::string(whisper_token_to_str(ctx.get(), (whisper_token) id)), texts[id]) << id;
        }
    }
    // The later of two equal texts maps text to id.
    const size_t hello = std::find(texts.begin(), texts.end(), "hello") - texts.begin();
    // The vocabulary holds "hello" twice, the second time as its third text from the end. The two
    // assertions below pin that layout, because without a real duplicate the check of the winning
    // id would prove nothing.
    const size_t hello_again = texts.size() - 3;
    ASSERT_EQ(texts[hello_again], "hello");
    ASSERT_LT(hello, hello_again);
    whisper_token ids[4];
    ASSERT_EQ(whisper_tokenize(ctx.get(), "hello", ids, 4), 1);
    // The id must be that of the second "hello": a map that kept its first entry would answer with
    // the lower id and fail here.
    EXPECT_EQ(ids[0], (whisper_token) hello_again);
    // Ids without a record get made-up names. The configuration leaves the vocabulary size at
    // 51865, so the logged count is that number less the texts written.
    EXPECT_TRUE(log.has("whisper_model_load: adding " + std::to_string(51865 - texts.size()) + " extra tokens\n"));
}

// One vocabulary size and the ids that follow from it. Only the first id of the run from translate
// is listed: transcribe, solm, prev, nosp and not are the next five, and beg comes right after
// them at translate + 6.
struct vocab_case {
    const char *  name;
    int32_t       n_vocab;
    whisper_token eot, sot, translate, beg;
    int           n_langs;
    bool          is_multilingual;
};
TEST_ROW_NAME(vocab_case, name)

class WhisperVocabIds : public ::testing::TestWithParam<vocab_case> {};

// Looks at ids and names only, so the file carries no tensors; the loader accepts that as an empty
// model, which keeps four loads of full-sized vocabularies cheap.
TEST_P(WhisperVocabIds, SpecialIdsAndNamesFollowTheVocabularySize) {
    const vocab_case & c = GetParam();
    tiny_whisper_config cfg;
    cfg.n_vocab = c.n_vocab;
    cfg.n_audio_ctx = 64;
    cfg.n_text_ctx = 32;
    cfg.write_tensors = false;
    log_capture log;
    whisper_context_ptr ctx = load_no_state(tiny_whisper(cfg));
    ASSERT_TRUE(ctx) << log.all();
    whisper_context * x = ctx.get();
    EXPECT_EQ(whisper_token_eot(x), c.eot);
    EXPECT_EQ(whisper_token_sot(x), c.sot);
    EXPECT_EQ(whisper_token_translate(x), c.translate);
    EXPECT_EQ(whisper_token_transcribe(x), c.translate + 1);
    EXPECT_EQ(whisper_token_solm(x), c.translate + 2);
    EXPECT_EQ(whisper_token_prev(x), c.translate + 3);
    EXPECT_EQ(whisper_token_nosp(x), c.translate + 4);
    EXPECT_EQ(whisper_token_not(x), c.translate + 5);
    EXPECT_EQ(whisper_token_beg(x), c.beg);
    EXPECT_EQ(whisper_is_multilingual(x), c.is_multilingual ? 1 : 0);
    EXPECT_EQ(whisper_n_vocab(x), c.n_vocab);
    EXPECT_TRUE(log.has("whisper_model_load: n_langs       = " + std::to_string(c.n_langs) + "\n"));

    // Wraps the C string, so that EXPECT_EQ compares the characters and not two pointers.
    const auto str = [&](whisper_token id) { return std::string(whisper_token_to_str(x, id)); };
    EXPECT_EQ(str(c.eot), "[_EOT_]");
    EXPECT_EQ(str(c.sot), "[_SOT_]");
    EXPECT_EQ(str(c.translate), "[_TRANSLATE_]");
    EXPECT_EQ(str(c.translate + 1), "[_TRANSCRIBE_]");
    EXPECT_EQ(str(c.translate + 2), "[_SOLM_]");
    EXPECT_EQ(str(c.translate + 3), "[_PREV_]");
    EXPECT_EQ(str(c.translate + 4), "[_NOSP_]");
    EXPECT_EQ(str(c.translate + 5), "[_NOT_]");
    EXPECT_EQ(str(c.beg), "[_BEG_]");
    EXPECT_EQ(str(c.beg + 1), "[_TT_1]");
    // In each row 1501 ids run from beg to the end of the vocabulary, for example 51865 - 50364,
    // so the last one is named [_TT_1500].
    EXPECT_EQ(str(c.n_vocab - 1), "[_TT_" + std::to_string(c.n_vocab - 1 - c.beg) + "]");
    EXPECT_EQ(str(whisper_token_lang(x, 2)), "[_LANG_de]");
    EXPECT_EQ(str(whisper_token_lang(x, 0)), "[_LANG_en]");
    // Language 99 has the id sot + 100. With 99 languages that id is already translate (50257 +
    // 100 = 50357 in the English row), so the name can be asked for only where a hundredth
    // language exists.
    if (c.n_langs == 100) {
        EXPECT_EQ(str(whisper_token_lang(x, 99)), "[_LANG_yue]");
    }
    // For the row of 104 languages, number 100 gives 50258 + 101 = 50359. This lies below
    // translate at 50363, so it is still a language slot, but it falls back to the name of an id
    // without a record.
    if (c.n_langs > 100) {
        // Language numbers past the table have no code.
        EXPECT_EQ(str(whisper_token_lang(x, 100)), "[_extra_token_" + std::to_string(c.sot + 101) + "]");
    }
    // The id just below eot is an ordinary text id, and the file's few hundred records do not
    // reach it, so its name is made from its number.
    EXPECT_EQ(str(c.eot - 1), "[_extra_token_" + std::to_string(c.eot - 1) + "]");
}

// The rows keep translate = sot + 1 + n_langs. The multilingual one gives 50258 + 1 + 99 = 50358;
// each id added to the vocabulary size beyond 51865 counts as one more language and moves
// translate and beg up by one, so 51870 means 104 languages and beg at 50369.
INSTANTIATE_TEST_SUITE_P(Sizes, WhisperVocabIds,
                         ::testing::Values(vocab_case{ "english", 51864, 50256, 50257, 50357, 50363, 99, false },
                                           vocab_case{ "multilingual", 51865, 50257, 50258, 50358, 50364, 99, true },
                                           vocab_case{ "large_v3", 51866, 50257, 50258, 50359, 50365, 100, true },
                                           vocab_case{ "past_the_table", 51870, 50257, 50258, 50363, 50369, 104,
                                                       true }),
                         test_names::param_name);

// Pipes, directories and devices are refused before opening: a pipe with no writer would wait.
TEST(WhisperLoad, PathsThatAreNotFilesAreRefusedPromptly) {
    irregular_paths paths;
    const auto given = [&](const std::string & path) { return whisper_init_from_file(path.c_str()) != nullptr; };
    // Fatal, because the load below runs in this process: if the pipe were not refused, that call
    // could block the whole test program.
    ASSERT_EQ(first_unrefused(paths, given), "");
    // Refused promptly above, so the pipe can be given here for the message.
    log_capture log;
    EXPECT_EQ(whisper_init_from_file_with_params(paths.pipe.c_str(), test_context_params()), nullptr);
    EXPECT_TRUE(log.has("whisper_init_from_file_with_params_no_state: '" + paths.pipe + "' is not a regular file\n"))
        << log.all();
}

// A pipe can be opened for reading, but asking must not wait for a writer.
TEST(WhisperLoad, FileCheckAnswersPromptlyForAPipe) {
    irregular_paths paths;
    ASSERT_TRUE(paths.ok());
    // The expected 1 is the lambda's true: a pipe counts as existing here although the loader
    // refuses it, so a positive answer does not mean that the path can be loaded. A missing name
    // in the same directory answers false.
    EXPECT_EQ(answer_in_child([&] { return is_file_exist(paths.pipe.c_str()); }), 1);
    EXPECT_FALSE(is_file_exist((paths.dir + "/missing").c_str()));
}

TEST(WhisperLoad, LogsTheModelAndItsType) {
    tiny_whisper_config c;
    // Four encoder layers are what make the loader call the model tiny, type 1.
    c.n_audio_layer = 4;
    c.n_audio_ctx = 64;
    c.n_text_ctx = 32;
    // The field packs two numbers, the quantization version in the thousands and the file type
    // below them: 1001 / 1000 = 1 is logged as qntvr, and 1001 % 1000 = 1 as ftype, which is also
    // what whisper_model_ftype returns.
    c.ftype = 1001;
    c.write_tensors = false;
    log_capture log;
    whisper_context_ptr ctx = load_no_state(tiny_whisper(c));
    ASSERT_TRUE(ctx) << log.all();
    EXPECT_TRUE(log.has("whisper_model_load: ftype         = 1\n"));
    EXPECT_TRUE(log.has("whisper_model_load: qntvr         = 1\n"));
    EXPECT_TRUE(log.has("whisper_model_load: type          = 1 (tiny)\n"));
    EXPECT_EQ(whisper_model_ftype(ctx.get()), 1);
    EXPECT_EQ(whisper_model_type(ctx.get()), 1);
    EXPECT_STREQ(whisper_model_type_readable(ctx.get()), "tiny");
    EXPECT_EQ(whisper_model_n_audio_ctx(ctx.get()), 64);
    EXPECT_EQ(whisper_model_n_text_ctx(ctx.get()), 32);
    EXPECT_EQ(whisper_model_n_audio_layer(ctx.get()), 4);
    // Not set above, so this is the fixture's default number of bands.
    EXPECT_EQ(whisper_model_n_mels(ctx.get()), 80);
}

// Each file type whose blocks fit the model's widths gives its weight type to the large matrices,
// F16 (F32 in an F32 file) to the convolutions and F32 to the rest, and the weights read back as
// the file holds them.
struct file_type_case {
    const char * name;
    int32_t      ftype;
    ggml_type    wtype;
    ggml_type    conv;
};
TEST_ROW_NAME(file_type_case, name)

class WhisperFileTypes : public ::testing::TestWithParam<file_type_case> {};

// Loads one file per type, then takes a sample of tensors from each group, checks the type each
// was given and decodes its data to compare with the values the fixture recorded.
TEST_P(WhisperFileTypes, GiveTheirWeightTypes) {
    const file_type_case & c = GetParam();
    tiny_whisper_config config;
    config.ftype = c.ftype;
    config.n_audio_ctx = 64;
    config.n_text_ctx = 32;
    const tiny_whisper_file file = tiny_whisper(config);
    log_capture log;
    whisper_context_ptr ctx = load_no_state(file);
    ASSERT_TRUE(ctx) << log.all();
    EXPECT_EQ(whisper_model_ftype(ctx.get()), c.ftype);
    EXPECT_EQ(ctx->wtype, c.wtype);
    const struct {
        const char * tensor;
        ggml_type    type;
    } expected[] = { { "decoder.token_embedding.weight", c.wtype }, { "encoder.blocks.1.mlp.0.weight", c.wtype },
                     { "decoder.blocks.0.cross_attn.key.weight", c.wtype }, { "encoder.conv1.weight", c.conv },
                     { "encoder.conv2.weight", c.conv }, { "decoder.ln.bias", GGML_TYPE_F32 },
                     { "encoder.positional_embedding", GGML_TYPE_F32 } };
    for (const auto & e : expected) {
        SCOPED_TRACE(e.tensor);
        // A name missing from the map throws here and fails the test, where operator[] would
        // insert a null pointer to be read on the next line.
        const ggml_tensor * t = ctx->model.tensors.at(e.tensor);
        // Fatal, since the decoding below picks its conversion by this type.
        ASSERT_EQ(t->type, e.type);
        std::vector<float> back(ggml_nelements(t));
        const ggml_type_traits_t traits = ggml_internal_get_type_traits(t->type);
        // F32 data is already an array of floats and is copied as it stands; the other types are
        // decoded by the conversion function of their own type.
        if (t->type == GGML_TYPE_F32) {
            memcpy(back.data(), t->data, ggml_nbytes(t));
        } else {
            traits.to_float(t->data, back.data(), ggml_nelements(t));
        }
        // Compared exactly, although the quantized types lose precision. That works because the
        // recorded values are those the stored blocks decode to, so one wrong byte in a block can
        // show up as a difference.
        EXPECT_EQ(back, file.tensor(e.tensor).values);
    }
}

// The second column is the file's numbering, which is not that of ggml_type: file type 7 means
// Q8_0, while 7 as a ggml_type is Q5_1. A loader that cast one to the other would pass for 2 and 3
// and fail from 7 on. These blocks hold 32 elements, which divide the model's width of 64.
INSTANTIATE_TEST_SUITE_P(
    Types, WhisperFileTypes,
    ::testing::Values(file_type_case{ "f32", 0, GGML_TYPE_F32, GGML_TYPE_F32 },
                      file_type_case{ "f16", 1, GGML_TYPE_F16, GGML_TYPE_F16 },
                      file_type_case{ "q4_0", 2, GGML_TYPE_Q4_0, GGML_TYPE_F16 },
                      file_type_case{ "q4_1", 3, GGML_TYPE_Q4_1, GGML_TYPE_F16 },
                      file_type_case{ "q8_0", 7, GGML_TYPE_Q8_0, GGML_TYPE_F16 },
                      file_type_case{ "q5_0", 8, GGML_TYPE_Q5_0, GGML_TYPE_F16 },
                      file_type_case{ "q5_1", 9, GGML_TYPE_Q5_1, GGML_TYPE_F16 }),
    test_names::param_name);

TEST(WhisperLoad, EndingAfterTheVocabularyLoadsWithAWarning) {
    const tiny_whisper_file & file = small_model();
    // The cut falls exactly on the end of the vocabulary. This is the one early end the loader
    // accepts: a record that has begun must be complete, and a list of tensors that has begun must
    // be, too.
    std::vector<uint8_t> bytes(file.bytes.begin(), file.bytes.begin() + file.vocab_end);
    log_capture log;
    whisper_context_ptr ctx(whisper_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(),
                                                                         test_context_params()));
    ASSERT_TRUE(ctx) << log.all();
    EXPECT_TRUE(log.has("whisper_model_load: WARN no tensors loaded from model file - assuming empty model for "
                        "testing\n"));
    EXPECT_EQ(ctx->model.n_loaded, 0);
}

// Such an empty model still transcribes: whatever its unread weights decode, every window ends
// at once and gives no segment, over more than one window.
TEST(WhisperLoad, AnEmptyModelTranscribesToNoSegments) {
    const tiny_whisper_file & file = small_model();
    std::vector<uint8_t> bytes(file.bytes.begin(), file.bytes.begin() + file.vocab_end);
    log_capture log;
    // This variant creates the state along with the context; whisper_full works on that state, so
    // a context loaded without one would not do.
    whisper_context_ptr ctx(
        whisper_init_from_buffer_with_params(bytes.data(), bytes.size(), test_context_params()));
    ASSERT_TRUE(ctx) << log.all();
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.language = "en";
    p.n_threads = 2;
    p.print_progress = false;
    // 65 s at 16 kHz are 1,040,000 samples: two full windows and a third of 5 s, so the loop has
    // to move on after a window without segments and also cope with a short last one.
    std::vector<float> audio(65 * 16000, 0.0f); // three windows of 30 s
    ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), (int) audio.size()), 0) << log.all();
    EXPECT_EQ(whisper_full_n_segments(ctx.get()), 0);
}

// The phase-vocoder spectrogram takes banks up to its 800-point frame: such files load and give
// that spectrogram.
class WhisperWideFilterBank : public ::testing::TestWithParam<int32_t> {};

// The load alone would not show that the wide bank is usable, so the spectrogram is computed as
// well. Its result is kept in the context's state, hence the load with a state.
TEST_P(WhisperWideFilterBank, LoadsAndGivesThePhaseVocoderSpectrogram) {
    tiny_whisper_config c;
    c.ftype = 1;
    c.n_audio_ctx = 64;
    c.n_text_ctx = 32;
    c.n_fft = GetParam();
    const tiny_whisper_file file = tiny_whisper(c);
    log_capture log;
    whisper_context_ptr ctx = load_with_state(file);
    ASSERT_TRUE(ctx) << log.all();
    EXPECT_EQ(ctx->model.filters.n_fft, GetParam());
    // One second of a constant signal; only the success of the call is checked, not the values.
    const std::vector<float> samples(16000, 0.25f);
    EXPECT_EQ(whisper_pcm_to_mel_phase_vocoder(ctx.get(), samples.data(), (int) samples.size(), 1), 0) << log.all();
}

// 202 is one bin more than the usual 201, 401 is the 800 / 2 + 1 distinct bins of a real 800-point
// transform, and 800 is the last width accepted: the table of malformed files has 801 refused.
INSTANTIATE_TEST_SUITE_P(Bins, WhisperWideFilterBank, ::testing::Values(202, 401, 800), test_names::param_name);

// Reverses the tensor records behind an unchanged header, filter bank and vocabulary. Each record
// is copied whole, from its dimension count to its last data byte, so only the order differs from
// the small model.
TEST(WhisperLoad, TensorsMayComeInAnyOrder) {
    const tiny_whisper_file & file = small_model();
    std::vector<uint8_t> bytes(file.bytes.begin(), file.bytes.begin() + file.vocab_end);
    for (auto t = file.tensors.rbegin(); t != file.tensors.rend(); ++t) {
        bytes.insert(bytes.end(), file.bytes.begin() + t->offset, file.bytes.begin() + t->end);
    }
    whisper_context_ptr ctx(
        whisper_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), test_context_params()));
    ASSERT_TRUE(ctx);
    // The count shows that each tensor was found by its name and not by its place in the file.
    EXPECT_EQ(ctx->model.n_loaded, (int) file.tensors.size());
}

// No device here: asking for one logs its failure, and the context and its state run on the CPU.
TEST(WhisperLoad, ADeviceThatCannotStartLeavesTheCpu) {
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = true;
    log_capture log;
    whisper_context_ptr ctx = load_with_state(small_model(), p);
    ASSERT_TRUE(ctx) << log.all();
    EXPECT_TRUE(log.has("whisper_backend_init: using CUDA backend\n"));
    EXPECT_TRUE(log.has("whisper_backend_init: ggml_backend_cuda_init() failed\n"));
    // The context and its state each hold a backend of their own, so both have to fall back; the
    // encode below then shows that the CPU one really computes.
    EXPECT_STREQ(ggml_backend_name(ctx->backend.get()), "CPU");
    EXPECT_STREQ(ggml_backend_name(ctx->state->backend.get()), "CPU");
    EXPECT_EQ(whisper_encode(ctx.get(), 0, 2), 0);
}

// Takes the same bytes through the other two entry points, a path and a caller's set of callbacks,
// and expects the full number of tensors from both.
TEST(WhisperLoad, FileAndLoaderSourcesLoadLikeTheBuffer) {
    const tiny_whisper_file & file = small_model();
    const std::string path = file.write();
    whisper_context_ptr from_file(whisper_init_from_file_with_params_no_state(path.c_str(), test_context_params()));
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->path_model, path);
    EXPECT_EQ(from_file->model.n_loaded, (int) file.tensors.size());
    EXPECT_TRUE(is_file_exist(path.c_str()));
    // Removing the file gives a path that surely names nothing, which the existence check and the
    // failed open below both rely on. The context loaded from it stays alive meanwhile.
    unlink(path.c_str());
    EXPECT_FALSE(is_file_exist(path.c_str()));

    log_capture log;
    EXPECT_EQ(whisper_init_from_file_with_params_no_state(path.c_str(), test_context_params()), nullptr);
    EXPECT_TRUE(log.has("whisper_init_from_file_with_params_no_state: failed to open '" + path + "'\n"));

    // A caller's source that delivers a few bytes per read and knows no size.
    struct trickle {
        const std::vector<uint8_t> * bytes;
        size_t                       at = 0;
        bool                         closed = false;
    } src{ &file.bytes };
    whisper_loader_source loader;
    // The callbacks are plain function pointers, so their lambdas cannot capture; what they need
    // comes back to them through this pointer, and src has to outlive the load.
    loader.context = &src;
    loader.read = [](void * c, void * out, size_t n) {
        trickle * t = static_cast<trickle *>(c);
        // Clamped to what is left, so the copy stays inside the vector and a read at the end
        // returns a short count or zero.
        const size_t k = std::min(n, t->bytes->size() - t->at);
        memcpy(out, t->bytes->data() + t->at, k);
        t->at += k;
        return k;
    };
    // True as soon as the last byte has been taken, before any read fails. The source of the
    // late-end test below differs in just this point.
    loader.eof = [](void * c) {
        trickle * t = static_cast<trickle *>(c);
        return t->at >= t->bytes->size();
    };
    loader.close = [](void * c) { static_cast<trickle *>(c)->closed = true; };
    whisper_context_ptr from_loader(whisper_init_with_params_no_state(&loader, test_context_params()));
    ASSERT_TRUE(from_loader);
    // The loader has to call close itself on success; the test does not.
    EXPECT_TRUE(src.closed);
    EXPECT_EQ(from_loader->model.n_loaded, (int) file.tensors.size());
}

// A caller's source in the manner of a stream whose reads are not checked: every read answers with
// the count asked for, and the end shows only once a read ran short. Complete files load through it.
struct late_end_case {
    const char * name;
    bool         has_tensors; // the whole file, or only what comes before the tensors
};
TEST_ROW_NAME(late_end_case, name)

class WhisperLateEndSource : public ::testing::TestWithParam<late_end_case> {};

// With such a source the loader can't learn from eof that the last record was the last. It has to
// try one more record, find that the read ran short, and drop what it got instead of reporting a
// broken tensor.
TEST_P(WhisperLateEndSource, LoadsACompleteFile) {
    const tiny_whisper_file & file = small_model();
    struct late_end {
        std::vector<uint8_t> bytes;
        size_t               at = 0;
        bool                 ran_short = false;
    } src;
    src.bytes.assign(file.bytes.begin(),
                     GetParam().has_tensors ? file.bytes.end() : file.bytes.begin() + file.vocab_end);
    whisper_loader_source loader;
    loader.context = &src;
    loader.read = [](void * c, void * out, size_t n) {
        late_end * t = static_cast<late_end *>(c);
        const size_t k = std::min(n, t->bytes.size() - t->at);
        memcpy(out, t->bytes.data() + t->at, k);
        t->at += k;
        // Sticky: once a read has wanted more than was left, the end stays reported.
        t->ran_short = t->ran_short || k < n;
        // Claims all n bytes even when fewer were copied; the rest of the caller's buffer is left
        // as it was, so its contents mean nothing after the end.
        return n;
    };
    loader.eof = [](void * c) { return static_cast<late_end *>(c)->ran_short; };
    loader.close = [](void * c) { (void) c; };
    log_capture log;
    whisper_context_ptr ctx(whisper_init_with_params_no_state(&loader, test_context_params()));
    ASSERT_TRUE(ctx) << log.all();
    // The last, failed attempt must not be counted: the whole file gives exactly its number of
    // tensors, and the file cut after the vocabulary gives none and the empty-model warning.
    EXPECT_EQ(ctx->model.n_loaded, GetParam().has_tensors ? (int) file.tensors.size() : 0);
    EXPECT_EQ(log.contains("WARN no tensors loaded"), !GetParam().has_tensors);
}

INSTANTIATE_TEST_SUITE_P(Files, WhisperLateEndSource,
                         ::testing::Values(late_end_case{ "whole_model", true }, late_end_case{ "no_tensors", false }),
                         test_names::param_name);

// Asks for two features that exclude each other. The load must still succeed, with flash attention
// winning and the timestamps switched off.
TEST(WhisperLoad, FlashAttentionSwitchesDtwOff) {
    whisper_context_params p = test_context_params(true);
    p.dtw_token_timestamps = true;
    p.dtw_aheads_preset = WHISPER_AHEADS_N_TOP;
    p.dtw_n_top = 1;
    log_capture log;
    whisper_context_ptr ctx = load_no_state(small_model(), p);
    ASSERT_TRUE(ctx);
    // Read from the context's own parameters, because the caller's p still has the flag set.
    EXPECT_FALSE(ctx->params.dtw_token_timestamps);
    EXPECT_TRUE(log.has("whisper_init_with_params_no_state: dtw_token_timestamps is not supported with flash_attn - "
                        "disabling\n"));
    EXPECT_TRUE(log.has("whisper_init_with_params_no_state: dtw        = 0\n"));
}

// One malformed file: the bytes of the small model changed by edit, and a part of the error line.
struct bad_file_case {
    const char * name;
    std::function<void(std::vector<uint8_t> &, const tiny_whisper_file &)> edit;
    const char * error;
};
TEST_ROW_NAME(bad_file_case, name)

class WhisperBadFile : public ::testing::TestWithParam<bad_file_case> {};

// Works on a copy of the small model's bytes, while the untouched file supplies the offsets. Two
// lines are required: the specific reason, which shows that the intended check fired and not an
// earlier one, and the general failure line that follows it.
TEST_P(WhisperBadFile, GivesNullWithAnErrorLine) {
    const bad_file_case & c = GetParam();
    const tiny_whisper_file & file = small_model();
    std::vector<uint8_t> bytes = file.bytes;
    c.edit(bytes, file);
    log_capture log;
    EXPECT_EQ(whisper_init_from_buffer_with_params(bytes.data(), bytes.size(), test_context_params()), nullptr);
    EXPECT_TRUE(log.contains(c.error)) << log.all();
    EXPECT_TRUE(log.has("whisper_init_with_params_no_state: failed to load model\n")) << log.all();
}

// These helpers return closures that capture by value, since their parameters are gone by the time
// the edit runs. A tensor's offset is looked up only then as well, so filling the table below does
// not build the small model during static initialization.
const auto set_header = [](size_t at, int32_t v) {
    return [=](std::vector<uint8_t> & b, const tiny_whisper_file &) { put_i32(b, at, v); };
};
// Sets the field at (record offset + at) of the named tensor's record.
const auto set_record = [](const char * tensor, size_t at, int32_t v) {
    return [=](std::vector<uint8_t> & b, const tiny_whisper_file & f) { put_i32(b, f.tensor(tensor).offset + at, v); };
};
// Only for shortening: a length past the file's end would pad it with zero bytes instead.
const auto cut_at = [](size_t n) { return [=](std::vector<uint8_t> & b, const tiny_whisper_file &) { b.resize(n); }; };

// A tensor record holds its dimension count at offset 0, name length at 4, element type at 8 and
// sizes from 12, followed by the name and the data; a token record count stands at filters_end,
// with the first token's length 4 bytes later. The fixed cuts follow from the header: 30 lies
// within its 48 bytes of magic and fields, and 1000 within the filter values, which start at 56
// and take 80 * 201 * 4 = 64320 bytes.
const bad_file_case k_bad_files[] = {
    { "bad_magic", set_header(0, 0x12345678), "whisper_model_load: invalid model data (bad magic)\n" },
    { "ftype_4", set_header(k_ftype, 4), "whisper_model_load: invalid model (bad ftype value 4)\n" },
    { "ftype_negative", set_header(k_ftype, -3), "bad ftype value" },
    { "ftype_25", set_header(k_ftype, 25), "bad ftype value 25" },
    { "zero_audio_state", set_header(k_n_audio_state, 0), "n_audio_state = 0" },
    { "negative_text_ctx", set_header(k_n_text_ctx, -5), "n_text_ctx = -5" },
    { "zero_layers", set_header(k_n_audio_layer, 0), "n_audio_layer = 0" },
    { "heads_not_dividing", set_header(k_n_audio_head, 3), "not a multiple of n_audio_head 3" },
    { "text_heads_not_dividing", set_header(k_n_text_head, 5), "not a multiple of n_text_head 5" },
    { "vocab_below_timestamps", set_header(k_n_vocab, 50000), "does not reach past the timestamp token" },
    { "widths_differ", set_header(k_n_text_state, 128), "n_audio_state 64 differs from n_text_state 128" },
    // Q2_K rows hold 256 elements, wider than the model.
    { "rows_not_whole_blocks", set_header(k_ftype, 10), "must be multiples of the q2_K block of 256" },
    // A few hundred records for a vocabulary of 121,865.
    { "ids_without_records", set_header(k_n_vocab, 51865 + 70000), "at most 65536 ids may lack one" },
    { "filter_rows_not_n_mels", set_header(k_filter_n_mel, 79), "mel filters of 79 x 201" },
    { "n_mels_not_filter_rows", set_header(k_n_mels, 81), "need 81 bands" },
    { "filter_past_the_widest_frame", set_header(k_filter_n_fft, 801), "mel filters of 80 x 801" },
    { "filter_huge", set_header(k_filter_n_fft, 0x40000000), "mel filters of 80 x 1073741824" },
    { "more_records_than_vocab",
      [](std::vector<uint8_t> & b, const tiny_whisper_file & f) { put_i32(b, f.filters_end, 51866); },
      "51866 token records for a vocabulary of 51865" },
    { "negative_record_count",
      [](std::vector<uint8_t> & b, const tiny_whisper_file & f) { put_i32(b, f.filters_end, -1); },
      "-1 token records" },
    { "token_longer_than_file",
      [](std::vector<uint8_t> & b, const tiny_whisper_file & f) { put_i32(b, f.filters_end + 4, 0x7fffffff); },
      "token record 0 ends early" },
    { "audio_ctx_past_the_weights", set_header(k_n_audio_ctx, 0x40000000), "MB declared" },
    // Layers one element wide hold 72 bytes of weights but each tensor record costs hundreds
    // more: 50,000 of them in a file of 100 kB would build 750,000 records.
    { "layers_past_their_records",
      [](std::vector<uint8_t> & b, const tiny_whisper_file & f) {
          // All four change together: the two widths must agree and each must be a multiple of its
          // heads, or one of those checks would refuse the file before its declared size is looked
          // at.
          for (const size_t at : { k_n_audio_state, k_n_text_state, k_n_audio_head, k_n_text_head }) {
              put_i32(b, at, 1);
          }
          put_i32(b, k_n_audio_layer, 50000);
          // Ending here is otherwise accepted as an empty model, so the refusal has to come from
          // what the header declares and not from missing tensors.
          b.resize(f.vocab_end);
      },
      "MB declared" },
    { "five_dims", set_record("decoder.ln.bias", 0, 5), "5 dimensions" },
    { "zero_dims", set_record("decoder.ln.bias", 0, 0), "0 dimensions" },
    { "negative_name_length", set_record("decoder.ln.bias", 4, -1), "a tensor name of -1 bytes" },
    { "huge_name_length", set_record("decoder.ln.bias", 4, 0x7fffffff), "a tensor name of 2147483647 bytes" },
    { "unknown_type", set_record("decoder.ln.bias", 8, 99), "unknown element type 99" },
    { "negative_type", set_record("decoder.ln.bias", 8, -1), "unknown element type -1" },
    { "wrong_byte_size", set_record("decoder.ln.bias", 8, GGML_TYPE_F16),
      "whisper_model_load: tensor 'decoder.ln.bias' has wrong size in model file: got 128, expected 256\n" },
    { "wrong_element_count", set_record("decoder.ln.bias", 12, 65),
      "whisper_model_load: tensor 'decoder.ln.bias' has wrong size in model file\n" },
    { "negative_element_count", set_record("decoder.ln.bias", 12, -64), "-64 elements in dimension 0" },
    { "wrong_shape",
      [](std::vector<uint8_t> & b, const tiny_whisper_file & f) {
          // The element count stays 64 and so does the byte size; only a comparison dimension by
          // dimension can tell the two shapes apart.
          const size_t at = f.tensor("encoder.conv1.bias").offset;
          put_i32(b, at + 12, 64); // [1, 64] written as [64, 1]
          put_i32(b, at + 16, 1);
      },
      "whisper_model_load: tensor 'encoder.conv1.bias' has wrong shape in model file: got [64, 1, 1], expected [1, "
      "64, 1]\n" },
    { "element_product_past_32_bits",
      [](std::vector<uint8_t> & b, const tiny_whisper_file & f) {
          const size_t at = f.tensor("encoder.conv1.weight").offset;
          // 0x10000 * 0x10000 is 2^32, which becomes 0 in 32 bits. The product has to be formed in
          // a wider type for the size check to see the real count.
          put_i32(b, at + 12, 0x10000);
          put_i32(b, at + 16, 0x10000);
          put_i32(b, at + 20, 1);
      },
      "has wrong size in model file\n" },
    { "unknown_name",
      [](std::vector<uint8_t> & b, const tiny_whisper_file & f) {
          // Skips the three fixed fields (12 bytes) and the single size of this one-dimensional
          // tensor (4 bytes) to reach the first letter of the name. Its length is unchanged, so
          // the record still parses.
          b[f.tensor("decoder.ln.bias").offset + 12 + 4] = 'X';
      },
      "whisper_model_load: unknown tensor 'Xecoder.ln.bias' in model file\n" },
    { "tensor_twice",
      [](std::vector<uint8_t> & b, const tiny_whisper_file & f) {
          // Copies from the original file and not from b: inserting may reallocate b, which would
          // invalidate iterators into it.
          const tiny_whisper_tensor & t = f.tensor("decoder.ln.bias");
          b.insert(b.end(), f.bytes.begin() + t.offset, f.bytes.begin() + t.end);
      },
      "appears twice" },
    { "tensor_missing",
      [](std::vector<uint8_t> & b, const tiny_whisper_file & f) { b.resize(f.tensors.back().offset); },
      "whisper_model_load: ERROR not all tensors loaded from model file - expected " },
    { "cut_in_header", cut_at(30), "the header ends early" },
    { "cut_in_filters", cut_at(1000), "the filter bank ends early" },
    { "cut_in_vocabulary",
      [](std::vector<uint8_t> & b, const tiny_whisper_file & f) { b.resize(f.vocab_end - 3); }, "ends early" },
    { "cut_in_record_header",
      [](std::vector<uint8_t> & b, const tiny_whisper_file & f) { b.resize(f.tensors[3].offset + 6); },
      "a tensor record ends early" },
    { "cut_in_tensor_data",
      [](std::vector<uint8_t> & b, const tiny_whisper_file & f) { b.resize(f.tensors.back().end - 1); },
      "data ends early" },
};
INSTANTIATE_TEST_SUITE_P(Files, WhisperBadFile, ::testing::ValuesIn(k_bad_files), test_names::param_name);

// Every record boundary after the vocabulary but the first and last is a file missing tensors, and
// every cut inside a record is a record ending early: all fail, and none reads past the bytes.
TEST(WhisperLoad, EveryCutFails) {
    const tiny_whisper_file & file = small_model();
    // The vocabulary's own end is left out, because a file ending there loads as an empty model.
    std::vector<size_t> cuts = { 0, 3, file.header_end, file.filters_end, file.filters_end + 2, file.vocab_end - 1 };
    for (size_t i = 0; i < file.tensors.size(); ++i) {
        const tiny_whisper_tensor & t = file.tensors[i];
        // The first record starts where the vocabulary ends, the one boundary that loads; at each
        // later one some tensors have been read and the rest are missing.
        if (i > 0) {
            cuts.push_back(t.offset);
        }
        // Three cuts inside each record: after its first byte, between its name and its data, and
        // halfway through the data.
        cuts.push_back(t.offset + 1);
        cuts.push_back(t.data_offset);
        cuts.push_back((t.data_offset + t.end) / 2);
    }
    cuts.push_back(file.bytes.size() - 1);
    log_capture log;
    for (size_t n : cuts) {
        // A copy of exactly n bytes, so that reading past them is caught by the sanitizers.
        std::vector<uint8_t> bytes(file.bytes.begin(), file.bytes.begin() + n);
        // The capture is shared by all cuts, so without this the failure line of an earlier cut
        // would satisfy the check for a later one.
        log.lines.clear();
        // At n = 0 the vector is empty and its data pointer may be null; the load must still fail
        // and log the same line.
        whisper_context * ctx = whisper_init_from_buffer_with_params_no_state(bytes.data(), n, test_context_params());
        EXPECT_EQ(ctx, nullptr) << "cut at " << n;
        EXPECT_TRUE(log.has("whisper_init_with_params_no_state: failed to load model\n")) << "cut at " << n;
        // Normally given null; it matters only if a cut loads after all, since the checks above
        // are not fatal and the loop goes on to the next one.
        whisper_free(ctx);
    }
}

// Covers a null pointer with a size that claims bytes and one with size zero, through the variants
// with and without a state. Both free functions must accept null, which the loop over the cuts
// relies on.
TEST(WhisperLoad, NullArgumentsFail) {
    log_capture log;
    EXPECT_EQ(whisper_init_from_file_with_params_no_state(nullptr, test_context_params()), nullptr);
    EXPECT_EQ(whisper_init_from_buffer_with_params_no_state(nullptr, 10, test_context_params()), nullptr);
    EXPECT_EQ(whisper_init_with_params_no_state(nullptr, test_context_params()), nullptr);
    EXPECT_EQ(whisper_init_from_buffer_with_params(nullptr, 0, test_context_params()), nullptr);
    whisper_free(nullptr);
    whisper_free_state(nullptr);
}

} // namespace
