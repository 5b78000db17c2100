// The command-line generator (tools/generate) run as a user runs it, on the committed default
// model: greedy output is the torch model's own continuation, sampled output is the same on every
// run and thread count, the streamed text is followed by the three figures, and bad arguments or a
// missing model, or a text that cannot be written, end with a message and a failure status.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kModel     = std::string(QLFN_MODELS_DIR) + "/tiny-english-q8_0.gguf";
const std::string kReference = std::string(QLFN_MODELS_DIR) + "/tiny-english-q8_0-reference.json";

std::string read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string shell_quoted(const std::string & s) {
    std::string q = "'";
    for (const char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

struct run_result {
    int         status = -1;
    std::string out;  // standard output: prompt, text, figures
    std::string err;  // standard error: the library's messages and the program's complaints
    std::string text; // standard output before the figures
};

// stdout_path, when given, takes standard output instead of the pipe (r.out stays empty then).
run_result run(const std::vector<std::string> & args, const std::string & stdout_path = "") {
    char err_path[] = "/tmp/qlfn-generate-test-XXXXXX";
    const int err_fd = mkstemp(err_path);
    EXPECT_GE(err_fd, 0);
    std::string cmd = shell_quoted(QLFN_GENERATE_PROGRAM);
    for (const std::string & a : args) {
        cmd += " " + shell_quoted(a);
    }
    cmd += " 2>" + std::string(err_path);
    if (!stdout_path.empty()) {
        cmd += " >" + shell_quoted(stdout_path);
    }
    run_result r;
    FILE * pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen " << cmd;
        return r;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) {
        r.out.append(buf, n);
    }
    const int raw = pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = read_file(err_path);
    close(err_fd);
    unlink(err_path);
    const size_t figures = r.out.find("\n\nstopped:");
    r.text = r.out.substr(0, figures);
    return r;
}

run_result greedy(const std::string & prompt, int tokens, const std::string & threads) {
    return run({ "-m", kModel, "-p", prompt, "-n", std::to_string(tokens), "-t", threads, "--top-k", "1",
                 "--repeat-penalty", "1" });
}

} // namespace

TEST(QlfnGenerate, GreedyTextIsTheTorchModelsContinuation) {
    const nlohmann::json ref = nlohmann::json::parse(read_file(kReference));
    int checked = 0;
    for (const nlohmann::json & c : ref["continuations"]) {
        const std::string prompt = c["text"];
        bool ends = false;
        for (const int id : c["continuation"]) {
            ends = ends || id == 2; // end of stream: the text after it belongs to no request
        }
        if (ends) {
            continue;
        }
        const run_result r = greedy(prompt, (int) c["continuation"].size(), "1");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.text, prompt + c["continuation_text"].get<std::string>());
        ++checked;
    }
    EXPECT_GE(checked, 2);
}

TEST(QlfnGenerate, SampledTextIsTheSameOnEveryRunAndThreadCount) {
    const auto sampled = [](const std::string & threads) {
        return run({ "-m", kModel, "-p", "The LORD said", "-n", "40", "-s", "42", "-t", threads });
    };
    const run_result first = sampled("1");
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_GT(first.text.size(), std::string("The LORD said").size() + 40);
    EXPECT_EQ(sampled("1").text, first.text);
    EXPECT_EQ(sampled("2").text, first.text);
    const run_result other_seed = run({ "-m", kModel, "-p", "The LORD said", "-n", "40", "-s", "7", "-t", "1" });
    EXPECT_NE(other_seed.text, first.text);
}

TEST(QlfnGenerate, EndsWithLoadTimeAndBothRates) {
    const run_result r = greedy("Never trust a man who", 16, "1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nstopped: +the token count was reached\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nload time: +[0-9]+\\.[0-9]+ s\n"))) << r.out;
    // "Never trust a man who" is five ids after the BOS; a time under the stopwatch's millisecond
    // gets no rate.
    const std::string rate = " tokens in ([0-9]+\\.[0-9]{3} s, [0-9]+\\.[0-9] tokens/s|under 0\\.001 s)\n";
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nprompt: +6" + rate))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\ngeneration: +16" + rate))) << r.out;
    EXPECT_EQ(r.out.find("CtxLimit:"), std::string::npos) << "the library's own lines belong on standard error";
    EXPECT_NE(r.err.find("CtxLimit:"), std::string::npos) << r.err;
}

TEST(QlfnGenerate, BadArgumentsAndMissingModelsFailWithAMessage) {
    struct bad_run {
        std::vector<std::string> args;
        int         status;
        const char * message;
    };
    const bad_run cases[] = {
        { { "--top-k", "forty" }, 2, "--top-k forty: not a value this option takes" },
        { { "--temp", "nan" }, 2, "--temp nan: not a value this option takes" },
        { { "-n", "0" }, 2, "--tokens must be at least 1" },
        { { "--colour" }, 2, "--colour: unknown option" },
        { { "-p" }, 2, "-p needs a value" },
        { { "-m", "/nonexistent/model.gguf" }, 1, "/nonexistent/model.gguf did not load" },
        { { "-m", QLFN_MODELS_DIR }, 1, "did not load" },
    };
    for (const bad_run & c : cases) {
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A text that cannot be written (standard output on a full device) is a failed run with a message,
// not a success.
TEST(QlfnGenerate, AnUnwritableOutputFailsWithAMessage) {
    const std::vector<std::string> args = { "-m", kModel, "-p", "Never trust a man who", "-n", "4", "-t", "1",
                                            "--top-k", "1" };
    ASSERT_EQ(run(args).status, 0);
    const run_result r = run(args, "/dev/full");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("qlfn-generate: the text could not be written to standard output"), std::string::npos)
        << r.err;
}
