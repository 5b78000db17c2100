// Session files: the layout of a saved file byte by byte, a conversation resumed by another
// model load and context, the hyper-parameter comparison, and broken files (a table, every
// truncation point, trailing bytes), each refused with its message while the context keeps its
// state. A failed save leaves the earlier file whole.
#include "file-size-limit.h"
#include "state_fixture.h"
#include "test-names.h"

#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace state_test;

namespace {

bool contains(const std::string & text, const std::string & what) {
    return text.find(what) != std::string::npos;
}

constexpr size_t k_hparams_at = 8;   // the 152-byte record
constexpr size_t k_count_at   = 160; // u32 token count
constexpr size_t k_tokens_at  = 164;

class SessionFile : public StateModel {
protected:
    void SetUp() override {
        StateModel::SetUp();
        history_ = tokens(10);
        source_ = context();
        decode_prompt(source_.get(), history_);
        file_ = dir_.path("session.bin");
        ASSERT_TRUE(llama_state_save_file(source_.get(), file_.c_str(), history_.data(), history_.size()));
        bytes_ = read_file(file_);
    }

    // Loads path into ctx, telling it of room for capacity tokens (a refused file writes none, so
    // the buffer holds only 64); the log in *log.
    bool load(llama_context * ctx, const std::string & path, std::vector<llama_token> * out, std::string * log,
              size_t capacity = 64) {
        out->assign(64, -7);
        size_t n = 12345;
        log_capture capture;
        const bool ok = llama_state_load_file(ctx, path.c_str(), out->data(), capacity, &n);
        *log = capture.text;
        if (ok) {
            out->resize(n);
        } else {
            EXPECT_EQ(n, 12345u) << "the count is written only for an accepted file";
            EXPECT_EQ(*out, std::vector<llama_token>(64, -7)) << "and the tokens";
        }
        return ok;
    }

    temp_dir                 dir_;
    std::vector<llama_token> history_;
    context_ptr              source_{ nullptr, llama_free };
    std::string              file_;
    std::vector<uint8_t>     bytes_;
};

TEST_F(SessionFile, IsLaidOutFieldByField) {
    const std::vector<uint8_t> magic_version = { 0x6E, 0x73, 0x67, 0x67, 0x06, 0x00, 0x00, 0x00 };
    ASSERT_GT(bytes_.size(), k_tokens_at + 40);
    EXPECT_EQ(std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + 8), magic_version);
    EXPECT_EQ(get<uint32_t>(bytes_, k_count_at), 10u);
    for (size_t i = 0; i < history_.size(); ++i) {
        EXPECT_EQ(get<int32_t>(bytes_, k_tokens_at + 4 * i), history_[i]);
    }
    // the state blob follows the tokens to the end of the file
    const std::vector<uint8_t> blob = save_state(source_.get());
    EXPECT_EQ(std::vector<uint8_t>(bytes_.begin() + k_tokens_at + 40, bytes_.end()), blob);

    // the record: a few fields at their offsets, and zeros between fields
    const llama_hparams & hp = model_->hparams;
    EXPECT_EQ(get<uint32_t>(bytes_, k_hparams_at + 4), hp.n_vocab);
    EXPECT_EQ(get<uint32_t>(bytes_, k_hparams_at + 8), hp.n_ctx_train);
    EXPECT_EQ(get<uint32_t>(bytes_, k_hparams_at + 12), 128u);
    EXPECT_EQ(get<uint32_t>(bytes_, k_hparams_at + 24), 2u);
    EXPECT_EQ(get<float>(bytes_, k_hparams_at + 84), hp.f_norm_rms_eps);
    EXPECT_EQ(get<float>(bytes_, k_hparams_at + 92), hp.freq_base_train);
    EXPECT_EQ(get<int32_t>(bytes_, k_hparams_at + 144), hp.rope_type);
    for (size_t pad : { 3u, 138u, 139u }) {
        EXPECT_EQ(bytes_[k_hparams_at + pad], 0) << "padding byte " << pad;
    }

    // no tokens: the blob starts at 164
    const std::string empty = dir_.path("empty.bin");
    ASSERT_TRUE(llama_state_save_file(source_.get(), empty.c_str(), nullptr, 0));
    const std::vector<uint8_t> e = read_file(empty);
    EXPECT_EQ(get<uint32_t>(e, k_count_at), 0u);
    EXPECT_EQ(std::vector<uint8_t>(e.begin() + k_tokens_at, e.end()), blob);
}

TEST_F(SessionFile, ResumesInAnotherModelLoadBitForBit) {
    const std::vector<llama_token> next = tokens(4, 31);
    const std::vector<float> last = logits_row(source_.get(), 9);
    const std::vector<std::vector<float>> want = step(source_.get(), next, 10);

    model_ptr again = load_model(path_);
    ASSERT_NE(again, nullptr);
    context_ptr ctx = new_context(again.get(), small_params(64));
    ASSERT_NE(ctx, nullptr);
    std::vector<llama_token> got;
    std::string log;
    // a capacity equal to the stored count is enough
    ASSERT_TRUE(load(ctx.get(), file_, &got, &log, history_.size())) << log;
    EXPECT_EQ(got, history_);
    EXPECT_EQ(logits_row(ctx.get(), 9), last);
    EXPECT_EQ(step(ctx.get(), next, 10), want);

    // the older names are the same functions
    std::vector<llama_token> older(16);
    size_t n = 0;
    ASSERT_TRUE(llama_load_session_file(ctx.get(), file_.c_str(), older.data(), older.size(), &n));
    EXPECT_EQ(n, history_.size());
    const std::string re = dir_.path("re.bin");
    ASSERT_TRUE(llama_save_session_file(ctx.get(), re.c_str(), older.data(), n));
    EXPECT_EQ(read_file(re), bytes_);
}

struct file_case {
    const char *                                     name;
    std::function<void(std::vector<uint8_t> &)>      edit;
    const char *                                     message; // null: the file is accepted
    size_t                                           capacity = 64;
};
TEST_ROW_NAME(file_case, name)

class SessionFileEdit : public SessionFile, public testing::WithParamInterface<file_case> {};

TEST_P(SessionFileEdit, IsJudgedByItsRule) {
    const file_case & c = GetParam();
    std::vector<uint8_t> bytes = bytes_;
    c.edit(bytes);
    const std::string path = dir_.path("edited.bin");
    write_file(path, bytes);

    context_ptr ctx = context();
    decode_prompt(ctx.get(), tokens(5, 9));
    const std::vector<uint8_t> before = save_state(ctx.get());
    std::vector<llama_token> got;
    std::string log;
    const bool ok = load(ctx.get(), path, &got, &log, c.capacity);
    if (c.message == nullptr) {
        EXPECT_TRUE(ok) << log;
        EXPECT_EQ(got, history_);
        EXPECT_EQ(save_state(ctx.get()), save_state(source_.get()));
        return;
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains(log, c.message)) << log;
    EXPECT_EQ(save_state(ctx.get()), before);
    // still decodes as it did
    context_ptr twin = context();
    decode_prompt(twin.get(), tokens(5, 9));
    EXPECT_EQ(step(ctx.get(), { 3 }, 5), step(twin.get(), { 3 }, 5));
}

template <typename T> std::function<void(std::vector<uint8_t> &)> put_at(size_t offset, T value) {
    return [=](std::vector<uint8_t> & b) { put<T>(b, offset, value); };
}

const file_case k_file_cases[] = {
    { "wrong_magic", put_at<uint32_t>(0, 0x6767736f),
      "llama_state_load_file_internal : unknown (magic, version) for session file: 6767736f, 00000006" },
    { "version_5", put_at<uint32_t>(4, 5),
      "llama_state_load_file_internal : unknown (magic, version) for session file: 6767736e, 00000005" },
    { "another_n_ctx_train", put_at<uint32_t>(k_hparams_at + 8, 4096),
      "llama_state_load_file_internal : model hparams didn't match from session file!" },
    { "another_n_embd", put_at<uint32_t>(k_hparams_at + 12, 64), "model hparams didn't match from session file!" },
    { "rms_eps_off_by_1e_3",
      [](std::vector<uint8_t> & b) { put<float>(b, k_hparams_at + 84, get<float>(b, k_hparams_at + 84) + 1e-3f); },
      "model hparams didn't match from session file!" },
    { "rope_base_infinite", put_at<float>(k_hparams_at + 92, INFINITY),
      "model hparams didn't match from session file!" },
    { "another_logit_scale", put_at<float>(k_hparams_at + 132, 3.0f), nullptr },
    { "not_causal", put_at<uint8_t>(k_hparams_at + 136, 0), nullptr },
    { "another_pooling_type", put_at<int32_t>(k_hparams_at + 140, 2), nullptr },
    { "padding_set", [](std::vector<uint8_t> & b) { b[k_hparams_at + 3] = 0xAB, b[k_hparams_at + 139] = 0xCD; },
      nullptr },
    { "more_tokens_than_room", [](std::vector<uint8_t> &) {},
      "llama_state_load_file_internal : token count in session file exceeded capacity! 10 > 9", 9 },
    { "token_beyond_the_vocabulary", put_at<int32_t>(k_tokens_at + 8, 64),
      "token 64 at 2 is outside the vocabulary [0, 64)" },
    { "negative_token", put_at<int32_t>(k_tokens_at, -1), "token -1 at 0 is outside the vocabulary [0, 64)" },
    { "token_count_2_31", put_at<uint32_t>(k_count_at, 1u << 31),
      "error loading session file: unexpectedly reached end of file", (size_t) 1 << 32 },
    { "trailing_byte", [](std::vector<uint8_t> & b) { b.push_back(0); },
      "failed to restore the state: 1 bytes follow the state" },
    { "state_beyond_the_bound", [](std::vector<uint8_t> & b) { b.resize(b.size() + (1 << 20), 0); },
      "llama_state_load_file_internal : the state size in session file is too big!" },
    { "damaged_state", [](std::vector<uint8_t> & b) { put<uint64_t>(b, k_tokens_at + 40, 1ull << 40); },
      "failed to restore the state: the random state of 1099511627776 bytes exceeds 65536" },
};
INSTANTIATE_TEST_SUITE_P(Cases, SessionFileEdit, testing::ValuesIn(k_file_cases), test_names::param_name);

TEST_F(SessionFile, EveryTruncationIsRefused) {
    context_ptr ctx = context();
    decode_prompt(ctx.get(), tokens(5, 9));
    const std::vector<uint8_t> before = save_state(ctx.get());
    const std::string path = dir_.path("cut.bin");
    write_file(path, bytes_);
    std::vector<llama_token> out(64);
    log_capture quiet;
    for (size_t n = bytes_.size(); n-- > 0;) {
        ASSERT_EQ(truncate(path.c_str(), (off_t) n), 0);
        size_t count = 0;
        if (llama_state_load_file(ctx.get(), path.c_str(), out.data(), out.size(), &count)) {
            ADD_FAILURE() << "a file cut to " << n << " bytes was taken";
        }
    }
    EXPECT_TRUE(contains(quiet.text, "error loading session file: unexpectedly reached end of file"));
    EXPECT_TRUE(contains(quiet.text, "failed to restore the state: the input ends inside"));
    EXPECT_EQ(save_state(ctx.get()), before);
}

TEST_F(SessionFile, AMissingFileIsAnError) {
    context_ptr ctx = context();
    std::vector<llama_token> out;
    std::string log;
    EXPECT_FALSE(load(ctx.get(), dir_.path("none.bin"), &out, &log));
    EXPECT_TRUE(contains(log, "error loading session file: failed to open")) << log;
}

// Paths that name no regular file are refused with a message before anything is opened: a pipe
// aborted the process in the size measurement, or waited in the open for a writer that never came.
TEST_F(SessionFile, APathToNoRegularFileIsAnError) {
    context_ptr ctx = context();
    const std::string fifo = dir_.path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string & path : { fifo, dir_.path("") }) {
        std::vector<llama_token> out;
        std::string log;
        EXPECT_FALSE(load(ctx.get(), path, &out, &log)) << path;
        EXPECT_TRUE(contains(log, "not a regular file")) << log;
        size_t n = 0;
        EXPECT_EQ(llama_state_seq_load_file(ctx.get(), path.c_str(), 0, out.data(), out.size(), &n), 0u) << path;
    }
}

TEST_F(SessionFile, AFailedSaveLeavesTheEarlierFile) {
    std::string log;
    {
        file_size_limit limit(4096);
        log_capture capture;
        EXPECT_FALSE(llama_state_save_file(source_.get(), file_.c_str(), history_.data(), history_.size()));
        log = capture.text;
    }
    EXPECT_TRUE(contains(log, "error saving session file: write error:")) << log;
    EXPECT_EQ(read_file(file_), bytes_);
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{ "session.bin" }) << "the partial file is removed";

    // a path that cannot be created
    log_capture capture;
    EXPECT_FALSE(llama_state_save_file(source_.get(), dir_.path("no/such/dir.bin").c_str(), nullptr, 0));
    EXPECT_TRUE(contains(capture.text, "error saving session file: failed to open")) << capture.text;
}

// A save to a device goes through it, as to any file, and leaves the device in its place (a file
// renamed over it took it: /dev/null became a file of sessions). A directory or a pipe is no file
// to save to.
TEST_F(SessionFile, ASaveToADeviceWritesThroughItAndOtherNonFilesAreRefused) {
    struct target {
        const char * name;
        mode_t       kind;
        unsigned     minor; // of a memory device: 3 null, 7 full
        bool         saved;
        const char * message;
    };
    const target targets[] = {
        { "null", S_IFCHR, 3, true, "" },
        { "full", S_IFCHR, 7, false, "write error: No space left on device" },
        { "dir", S_IFDIR, 0, false, "not a regular file" },
        { "pipe", S_IFIFO, 0, false, "not a regular file" },
    };
    for (const target & t : targets) {
        const std::string path = dir_.path(t.name);
        const int made = t.kind == S_IFDIR ? mkdir(path.c_str(), 0700)
                                           : mknod(path.c_str(), t.kind | 0600, makedev(1, t.minor));
        if (made != 0) {
            GTEST_SKIP() << "cannot make " << path << ": " << strerror(errno);
        }
        log_capture capture;
        EXPECT_EQ(llama_state_save_file(source_.get(), path.c_str(), history_.data(), history_.size()), t.saved)
            << t.name << ": " << capture.text;
        EXPECT_EQ(llama_state_seq_save_file(source_.get(), path.c_str(), 0, history_.data(), history_.size()) > 0,
                  t.saved)
            << t.name << ": " << capture.text;
        EXPECT_TRUE(contains(capture.text, t.message)) << t.name << ": " << capture.text;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << t.name;
        EXPECT_EQ(st.st_mode & S_IFMT, t.kind) << t.name << " is still in its place";
    }
    // A save small enough to stay in the stream's buffer fails only when that is flushed.
    {
        const context_ptr empty = context();
        log_capture capture;
        EXPECT_EQ(llama_state_seq_save_file(empty.get(), dir_.path("full").c_str(), 0, nullptr, 0), 0u)
            << capture.text;
        EXPECT_TRUE(contains(capture.text, "write error: No space left on device")) << capture.text;
    }
    std::vector<std::string> entries = dir_.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{ "dir", "full", "null", "pipe", "session.bin" })) << "nothing left";
}

// A save replaces the file whole, as an open that truncated it would leave it: with its own
// permissions (a session kept private stays private), not those of a new file.
TEST_F(SessionFile, ASaveKeepsThePermissionsOfTheFileItReplaces) {
    for (mode_t mode : { (mode_t) 0600, (mode_t) 0640, (mode_t) 0604 }) {
        ASSERT_EQ(chmod(file_.c_str(), mode), 0) << strerror(errno);
        for (bool seq : { false, true }) {
            log_capture log;
            if (seq) {
                ASSERT_GT(llama_state_seq_save_file(source_.get(), file_.c_str(), 0, history_.data(), history_.size()),
                          0u) << log.text;
            } else {
                ASSERT_TRUE(llama_state_save_file(source_.get(), file_.c_str(), history_.data(), history_.size()))
                    << log.text;
            }
            struct stat st;
            ASSERT_EQ(stat(file_.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode << (seq ? " (sequence file)" : "");
        }
    }
    // a new file gets the mode any new file would
    const mode_t mask = umask(022);
    umask(mask);
    const std::string fresh = dir_.path("fresh.bin");
    ASSERT_TRUE(llama_state_save_file(source_.get(), fresh.c_str(), history_.data(), history_.size()));
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

// A path that is a symbolic link is saved through it, as an open for writing would: the file it
// names gets the state and the link stays (a file renamed over the link took its place, and the
// file it named kept the old state). A link to no file yet is saved through too, creating it.
TEST_F(SessionFile, ASaveThroughASymbolicLinkWritesTheFileItNames) {
    context_ptr other = context();
    const std::vector<llama_token> history = tokens(6, 4);
    decode_prompt(other.get(), history);
    write_file(dir_.path("real.bin"), bytes_);
    for (const char * target : { "real.bin", "later.bin" }) {
        const std::string link = dir_.path(std::string("link-to-") + target);
        ASSERT_EQ(symlink(target, link.c_str()), 0) << strerror(errno);
        for (bool seq : { true, false }) {
            const std::string what = link + (seq ? " (sequence file)" : " (session file)");
            log_capture log;
            if (seq) {
                ASSERT_GT(llama_state_seq_save_file(other.get(), link.c_str(), 0, history.data(), history.size()), 0u)
                    << what << ": " << log.text;
            } else {
                ASSERT_TRUE(llama_state_save_file(other.get(), link.c_str(), history.data(), history.size()))
                    << what << ": " << log.text;
            }
            struct stat st;
            ASSERT_EQ(lstat(link.c_str(), &st), 0) << what;
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << what << " is still a link";
            const std::vector<uint8_t> written = read_file(dir_.path(target));
            ASSERT_GE(written.size(), 4u) << what;
            EXPECT_EQ(get<uint32_t>(written, 0), seq ? 0x67677371u : 0x6767736eu) << what;
        }
        // the session saved last loads from the file the link names
        std::vector<llama_token> out;
        std::string load_log;
        ASSERT_TRUE(load(context().get(), dir_.path(target), &out, &load_log)) << load_log;
        EXPECT_EQ(out, history);
    }
    std::vector<std::string> entries = dir_.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{ "later.bin", "link-to-later.bin", "link-to-real.bin", "real.bin",
                                                   "session.bin" }))
        << "no temporary file is left";
}

// A file whose name is as long as a name may be: the save's temporary name must fit too.
TEST_F(SessionFile, ANameOfTheLongestLengthIsSavedAndLoaded) {
    const std::string name = std::string(NAME_MAX - 4, 'n') + ".bin";
    const std::string session = dir_.path(name);
    log_capture log;
    ASSERT_TRUE(llama_state_save_file(source_.get(), session.c_str(), history_.data(), history_.size())) << log.text;
    EXPECT_EQ(read_file(session), bytes_);
    std::vector<llama_token> out;
    std::string load_log;
    ASSERT_TRUE(load(context().get(), session, &out, &load_log)) << load_log;
    EXPECT_EQ(out, history_);

    const std::vector<uint8_t> seq = save_seq(source_.get(), 0);
    ASSERT_EQ(llama_state_seq_save_file(source_.get(), session.c_str(), 0, history_.data(), history_.size()),
              12 + 4 * history_.size() + seq.size())
        << log.text;
    std::vector<llama_token> seq_out(history_.size());
    size_t n = 0;
    EXPECT_GT(llama_state_seq_load_file(context().get(), session.c_str(), 0, seq_out.data(), seq_out.size(), &n), 0u)
        << log.text;
    EXPECT_EQ(seq_out, history_);
    std::vector<std::string> entries = dir_.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{ name, "session.bin" }));
}

} // namespace
