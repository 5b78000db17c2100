/* A front end in plain C: opens libqlfn.so with dlopen, finds the 15 text functions by their plain
   names, passes the records by value and polls the stream from a second thread, as the library's
   callers do. Usage: text_client LIBRARY FIXTURE_DIR (the files of qlfn-text-fixtures). Every
   check prints what failed; the exit status is the number of failed checks (capped at 100). */
#include "qlfn-text.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Drives the library through function pointers that bind_api fills by name, so nothing here links
   against it. main opens the library, binds this table and runs four groups of checks in a fixed
   order: seeded requests, streaming with a poller thread, a table of fixed-logit cases, and files
   a load must refuse. The order matters, because the streaming checks use the model the seeded
   checks loaded last. Failed checks add to one counter that only the main thread touches; the
   poller records its errors in its own struct. */
static struct {
    bool (*load_model)(const struct load_model_inputs);
    struct generation_outputs (*generate)(const struct generation_inputs);
    struct token_count_outputs (*token_count)(const char *);
    const char * (*new_token)(int32_t);
    int32_t (*get_stream_count)(void);
    const char * (*get_pending_output)(void);
    bool (*has_finished)(void);
    bool (*abort_generate)(void);
    float (*get_last_eval_time)(void);
    float (*get_last_process_time)(void);
    int32_t (*get_last_token_count)(void);
    int32_t (*get_last_seed)(void);
    int32_t (*get_last_stop_reason)(void);
    int32_t (*get_total_gens)(void);
    int32_t (*get_total_img_gens)(void);
} api;

static int  failures = 0;
/* Holds at most 1023 characters of the directory argument. With the slash and the terminator, a
   path buffer of 1100 in fixture() then leaves 75 characters for the file name. */
static char fixtures[1024];

/* The do/while makes the macro one statement, so it stays correct under an if without braces. The
   message arguments are evaluated only on failure, so a getter named there is called a second time
   then. The condition text is printed through %s, so a percent sign in it does no harm. */
#define CHECK(cond, ...)                                              \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                             \
            fprintf(stderr, "\n");                                    \
            failures++;                                               \
        }                                                             \
    } while (0)

/* Pairs each exported name with the address of its slot in api and stops at the first name that is
   not found, so on false the later slots are still null and must not be called. dlsym returns a
   void *, which ISO C does not convert to a function pointer; writing through a void ** relies on
   both kinds having the same representation, as they do on POSIX systems. */
static bool bind_api(void * lib) {
    struct { const char * name; void ** slot; } table[] = {
        { "load_model", (void **) &api.load_model },
        { "generate", (void **) &api.generate },
        { "token_count", (void **) &api.token_count },
        { "new_token", (void **) &api.new_token },
        { "get_stream_count", (void **) &api.get_stream_count },
        { "get_pending_output", (void **) &api.get_pending_output },
        { "has_finished", (void **) &api.has_finished },
        { "abort_generate", (void **) &api.abort_generate },
        { "get_last_eval_time", (void **) &api.get_last_eval_time },
        { "get_last_process_time", (void **) &api.get_last_process_time },
        { "get_last_token_count", (void **) &api.get_last_token_count },
        { "get_last_seed", (void **) &api.get_last_seed },
        { "get_last_stop_reason", (void **) &api.get_last_stop_reason },
        { "get_total_gens", (void **) &api.get_total_gens },
        { "get_total_img_gens", (void **) &api.get_total_img_gens },
    };
    for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); ++i) {
        *table[i].slot = dlsym(lib, table[i].name);
        if (*table[i].slot == NULL) {
            fprintf(stderr, "FAILED: %s is not exported: %s\n", table[i].name, dlerror());
            return false;
        }
    }
    return true;
}

/* Hands out four static buffers in turn, so a returned path survives the next three calls and the
   fifth call overwrites the first path. Not for use from the poller thread, since next is a plain
   int. */
static const char * fixture(const char * name) {
    static char path[4][1100];
    static int  next = 0;
    char * p = path[next++ % 4];
    snprintf(p, sizeof(path[0]), "%s/%s", fixtures, name);
    return p;
}

static struct load_model_inputs load_inputs(const char * model_file, int32_t threads) {
    struct load_model_inputs in;
    /* Zeroing the whole record first gives each field not named below a defined value, and leaves
       the pointers null. */
    memset(&in, 0, sizeof(in));
    in.threads           = threads;
    in.batch_threads     = threads;
    in.requested_context = 512;
    in.model_file        = model_file;
    in.use_mmap          = true;
    in.eval_batch_size   = 512;
    in.debug_level       = -1;
    return in; /* every other text stays null: read as empty */
}

/* Builds the base request that the checks then vary in their own copies. top_k 1 leaves one
   candidate, so the output does not depend on the seed unless a check sets top_k to 0. The factors
   of 1.0 are neutral: they neither cut candidates nor penalise repeats. The prompt is stored as a
   pointer and must outlive the request. */
static struct generation_inputs request(const char * prompt, int32_t budget) {
    struct generation_inputs in;
    memset(&in, 0, sizeof(in));
    in.seed              = 42;
    in.prompt            = prompt;
    in.context_length    = 512;
    in.token_budget      = budget;
    in.temperature       = 0.8f;
    in.top_k             = 1;
    in.top_p             = 1.0f;
    in.typical_p         = 1.0f;
    in.tail_free_z       = 1.0f;
    in.repeat_penalty    = 1.0f;
    in.repeat_window     = 64;
    in.repeat_slope      = 1.0f;
    in.mirostat_tau      = 5.0f;
    in.mirostat_eta      = 0.1f;
    in.dyn_temp_exponent = 1.0f;
    in.quiet             = true;
    return in;
}

/* Copies the result text, which the library keeps only until the next request. */
static char * copy_text(const char * text) {
    /* A null text is copied as an empty one, so callers can pass the result to strcmp directly.
       The caller frees the copy. */
    const char * t = text ? text : "";
    char * copy = malloc(strlen(t) + 1);
    strcpy(copy, t);
    return copy;
}

/* ---- the random-weight text model: seeds and thread counts ---- */

static void check_seeded_requests(void) {
    struct generation_inputs in = request("hello world", 24);
    in.top_k = 0; /* the whole vocabulary: the draw depends on the seed */

    CHECK(api.load_model(load_inputs(fixture("text.gguf"), 2)), "text model");
    struct generation_outputs a = api.generate(in);
    char * text_a = copy_text(a.text);
    /* The counters describe the latest request, so this one is read before the second generate
       replaces it. */
    const int32_t count_a = api.get_last_token_count();
    struct generation_outputs b = api.generate(in);
    CHECK(a.status == 1 && b.status == 1, "status %d %d", a.status, b.status);
    CHECK(strcmp(text_a, b.text) == 0, "seed 42 twice: '%s' then '%s'", text_a, b.text);
    /* 24 is the whole budget, so neither run may have ended early on an end token. */
    CHECK(count_a == api.get_last_token_count() && count_a == 24, "counts %d %d", count_a, api.get_last_token_count());
    CHECK(api.get_last_seed() == 42, "last seed %d", api.get_last_seed());

    in.seed = 7;
    struct generation_outputs c = api.generate(in);
    CHECK(strcmp(text_a, c.text) != 0, "seed 7 gives the text of seed 42: '%s'", c.text);

    /* Loads the same file again with one thread: the same seed must give the same text whatever
       the thread count. text_a is a private copy, so it outlasts both the reload and the later
       requests. */
    CHECK(api.load_model(load_inputs(fixture("text.gguf"), 1)), "text model, one thread");
    in.seed = 42;
    struct generation_outputs d = api.generate(in);
    CHECK(strcmp(text_a, d.text) == 0, "one thread: '%s', two threads: '%s'", d.text, text_a);

    struct token_count_outputs tc = api.token_count("hello");
    /* The count and the pointer are tested before ids[0] is read. "hello" must give id 1 first and
       at least one id after it. */
    CHECK(tc.count >= 2 && tc.ids != NULL && tc.ids[0] == 1, "token_count: %d ids, first %d", tc.count,
          tc.count > 0 ? tc.ids[0] : -1);
    free(text_a);
}

/* ---- a poller thread during one request ---- */

struct poller {
    /* The one field both threads use while a request runs, hence atomic. abort_after is set before
       the thread starts, and the rest belongs to the poller until it has been joined. */
    atomic_int  request_done;
    int         abort_after; /* streamed tokens before abort_generate; 0: never */
    char        joined[65536];
    size_t      n_joined;
    int32_t     n_seen;
    /* Counts missing or oversized tokens as well as pending texts that break the prefix rule. The
       main thread checks it after the join. */
    int         pending_errors;
    size_t      pending_len;
    char        pending[65536];
};

/* Takes the newly streamed tokens and the pending text; the pending text must extend the last one. */
static void poll_once(struct poller * p) {
    /* Takes the count once, so this pass ends even while the stream keeps growing; later tokens
       wait for the next poll. */
    const int32_t count = api.get_stream_count();
    for (; p->n_seen < count; p->n_seen++) {
        const char * t = api.new_token(p->n_seen);
        const size_t n = t ? strlen(t) : 0;
        /* The >= keeps one byte free for the terminator. A rejected token is still stepped over by
           the loop, so it is counted once and not tried again. */
        if (t == NULL || p->n_joined + n >= sizeof(p->joined)) {
            p->pending_errors++;
            continue;
        }
        memcpy(p->joined + p->n_joined, t, n);
        p->n_joined += n;
        p->joined[p->n_joined] = 0;
    }
    const char * pending = api.get_pending_output();
    const size_t len = strlen(pending);
    /* After "aa", "aab" is accepted, while "a" and "ab" are errors. The size test keeps the copy
       of len + 1 bytes inside the buffer. On an error the last good text stays as the one to
       compare with. */
    if (len < p->pending_len || strncmp(pending, p->pending, p->pending_len) != 0 || len >= sizeof(p->pending)) {
        p->pending_errors++;
        return;
    }
    memcpy(p->pending, pending, len + 1);
    p->pending_len = len;
}

static void * poll_stream(void * arg) {
    struct poller * p = arg;
    /* The stream is this request's once it runs (or, if it ends first, after it). */
    while (api.has_finished() && !atomic_load(&p->request_done)) {
        sched_yield();
    }
    bool aborted = false;
    while (!atomic_load(&p->request_done)) {
        poll_once(p);
        /* One poll can take several tokens, so n_seen may jump from 2 to 5; testing for exactly 3
           could miss the moment. The aborted flag keeps it to one abort per request. */
        if (p->abort_after > 0 && !aborted && p->n_seen >= p->abort_after) {
            api.abort_generate();
            aborted = true;
        }
        sched_yield();
    }
    return NULL;
}

/* Runs the request on the calling thread while a second thread polls. The caller must have cleared
   p and set abort_after before. The returned text still belongs to the library, so it has to be
   compared before the next request. */
static struct generation_outputs run_polled(struct poller * p, struct generation_inputs in) {
    pthread_t thread;
    /* Must come before the thread starts: a leftover 1 would make the poller leave at once. */
    atomic_store(&p->request_done, 0);
    pthread_create(&thread, NULL, poll_stream, p);
    struct generation_outputs out = api.generate(in);
    atomic_store(&p->request_done, 1);
    /* The other poller fields are not atomic, so the last poll_once may touch them only after the
       join. */
    pthread_join(thread, NULL);
    poll_once(p); /* what the request streamed after the poller's last look */
    return out;
}

static void check_streaming_and_abort(void) {
    struct generation_inputs in = request("hello", 200);
    in.top_k         = 0;
    in.stream_tokens = true;
    /* Without this a drawn end token could finish the request before its 200 tokens, and the exact
       counts below would not hold. */
    in.eos_ignored   = true;

    /* Static because the two 65536-byte buffers alone come to 128 KiB, a lot for a stack. */
    static struct poller p;
    memset(&p, 0, sizeof(p));
    struct generation_outputs out = run_polled(&p, in);
    CHECK(out.status == 1 && out.stop_reason == STOP_BUDGET, "status %d, stop %d", out.status, out.stop_reason);
    CHECK(api.get_last_token_count() == 200 && api.get_stream_count() == 200, "count %d, streamed %d",
          api.get_last_token_count(), api.get_stream_count());
    CHECK(p.pending_errors == 0, "%d pending texts did not extend the one before", p.pending_errors);
    CHECK(out.text && strcmp(p.joined, out.text) == 0, "tokens joined '%s', result '%s'", p.joined, out.text);
    /* Valid indexes are 0 to 199, so this tries one below and one past the end. */
    CHECK(api.new_token(-1) == NULL && api.new_token(200) == NULL, "out-of-range indexes give null");
    CHECK(api.has_finished(), "finished");

    /* A poller starved by a loaded machine can first look after the last token; try again then. */
    int32_t streamed = 200;
    /* A result of 200 means the abort came too late, and the request is run again, up to 20 times.
       If the last try also streams 200, the range check below fails. */
    for (int attempt = 0; attempt < 20 && streamed == 200; attempt++) {
        /* Clears the counts and the saved pending text of the try before, which would otherwise
           look like a broken prefix. It clears abort_after too, so that is set afterwards. */
        memset(&p, 0, sizeof(p));
        p.abort_after = 3;
        out = run_polled(&p, in);
        streamed = api.get_stream_count();
    }
    /* An aborted request still counts as successful: status 1, the budget stop reason and the text
       made so far. */
    CHECK(out.status == 1 && out.stop_reason == STOP_BUDGET, "abort: status %d, stop %d", out.status, out.stop_reason);
    CHECK(api.get_last_stop_reason() == STOP_BUDGET, "abort: last stop reason %d", api.get_last_stop_reason());
    CHECK(streamed >= 3 && streamed < 200, "abort after 3 tokens streamed %d", streamed);
    CHECK(api.get_last_token_count() == streamed, "abort: count %d, streamed %d", api.get_last_token_count(), streamed);
    CHECK(out.text && strcmp(p.joined, out.text) == 0, "abort: joined '%s', result '%s'", p.joined, out.text);
}

/* ---- the fixed-logit model: "a" 5, "b" 4, "ab" 3, end of stream 0, end of turn -2 ---- */

struct fixed_case {
    const char * name;
    struct generation_inputs in;
    int32_t      status;
    int32_t      stop_reason;
    const char * text;
    /* Counts drawn tokens, including an end token that adds no text, so it can be 1 with an empty
       text. */
    int32_t      count;
};

static void check_fixed_logits(void) {
    CHECK(api.load_model(load_inputs(fixture("fixed-logits.gguf"), 2)), "fixed-logit model");

    struct fixed_case cases[24];
    int n = 0;

    cases[n] = (struct fixed_case) { "greedy repeats the top token", request("ab", 5), 1, STOP_BUDGET, "aaaaa", 5 };
    n++;

    /* "ab" raised above "a": the output is "abab..."; "ba" spans the first two tokens. */
    struct generation_inputs spans = request("ab", 8);
    /* Token 5 is "ab": 3 + 10 = 13 beats the 5 of "a". After two tokens the output is "abab",
       where "ba" ends at the third character and "bab" at the fourth. The expected text keeps all
       four, stop text included. */
    spans.logit_biases[0] = (struct logit_bias) { 5, 10.0f };
    spans.stop_texts[0] = "bab";
    spans.stop_texts[1] = "ba";
    cases[n++] = (struct fixed_case) { "stop text spanning tokens, first in list order", spans, 1, STOP_SEQUENCE, "abab", 2 };

    struct generation_inputs banned = request("ab", 4);
    /* The ban covers tokens that merely contain the text: "a" and "ab" both drop out, and "b" with
       4 is the highest left. */
    banned.banned_texts[0] = "a";
    cases[n++] = (struct fixed_case) { "banned text leaves b", banned, 1, STOP_BUDGET, "bbbb", 4 };

    struct generation_inputs eos = request("ab", 8);
    /* Placed in slot 3 behind three zeroed entries, so a zeroed entry must not end the list. End
       of stream then has 0 + 100 against 5. */
    eos.logit_biases[3] = (struct logit_bias) { 2, 100.0f };
    eos.eos_allowed = true;
    cases[n++] = (struct fixed_case) { "+100 on end of stream with eos_allowed", eos, 1, STOP_EOS, "", 1 };

    struct generation_inputs eos_lowered = request("ab", 3);
    eos_lowered.logit_biases[0] = (struct logit_bias) { 2, 100.0f };
    cases[n++] = (struct fixed_case) { "end of stream drawn without eos_allowed is no stop", eos_lowered, 1, STOP_BUDGET, "", 3 };

    struct generation_inputs shown = request("ab", 2);
    shown.logit_biases[0] = (struct logit_bias) { 2, 100.0f };
    shown.eos_ignored = true;
    shown.show_special_tokens = true;
    cases[n++] = (struct fixed_case) { "end of stream ignored and shown", shown, 1, STOP_BUDGET, "</s></s>", 2 };

    struct generation_inputs special = request("ab", 8);
    /* Token 6 goes from -2 to 98 and wins. Its stop is expected as STOP_EOS, not STOP_SEQUENCE,
       even though eos_allowed is off. */
    special.logit_biases[0] = (struct logit_bias) { 6, 100.0f };
    special.stop_texts[0] = "<|end|>";
    cases[n++] = (struct fixed_case) { "a stop text that is one control token", special, 1, STOP_EOS, "", 1 };

    struct generation_inputs abb = request("ab", 8);
    abb.grammar_text = "root ::= \"abb\"";
    abb.eos_allowed = true;
    /* The tokens are "a", "b", "b" and an end token, which makes 4. "ab" would also fit at the
       start, but its 3 loses to the 5 of "a". */
    cases[n++] = (struct fixed_case) { "grammar forcing abb", abb, 1, STOP_EOS, "abb", 4 };

    static const char * const invalid_grammars[] = { "root ::= (", "rule ::= \"b\"", "root ::= root \"a\" | \"b\"" };
    for (int g = 0; g < 3; ++g) {
        struct generation_inputs bad = request("ab", 3);
        bad.grammar_text = invalid_grammars[g];
        /* A grammar that cannot be used is expected to be dropped: the request succeeds with the
           plain greedy text. */
        cases[n++] = (struct fixed_case) { "invalid, rootless, left-recursive grammar", bad, 1, STOP_BUDGET, "aaa", 3 };
    }

    struct generation_inputs nothing = request("ab", 3);
    nothing.grammar_text = "root ::= \"a\"";
    /* Once "a" completes the grammar only end tokens could follow, and minus infinity on 2 and 6
       removes both. No end token is drawn, so the count stays 1. */
    nothing.logit_biases[0] = (struct logit_bias) { 2, -1.0f / 0.0f };
    nothing.logit_biases[1] = (struct logit_bias) { 6, -1.0f / 0.0f };
    cases[n++] = (struct fixed_case) { "grammar leaving no candidate ends the text", nothing, 1, STOP_EOS, "a", 1 };

    struct generation_inputs over = request("ab", 100);
    /* One prompt token stays in the context of 16, which leaves 16 - 1 = 15 tokens of the 100
       asked for. */
    over.context_length = 16;
    cases[n++] = (struct fixed_case) { "budget above the context keeps one prompt token", over, 1, STOP_BUDGET,
                                       "aaaaaaaaaaaaaaa", 15 };

    struct generation_inputs samplers = request("ab", 2);
    /* More than the seven entries the sequence holds; the request must still finish with the
       normal greedy text. */
    samplers.sampler_count = 9;
    for (int s = 0; s < 7; ++s) {
        samplers.sampler_sequence[s] = s == 0 ? SAMPLER_TOP_K : SAMPLER_TEMP;
    }
    cases[n++] = (struct fixed_case) { "sampler_count 9", samplers, 1, STOP_BUDGET, "aa", 2 };

    struct generation_inputs nulls;
    memset(&nulls, 0, sizeof(nulls));
    nulls.token_budget   = 2;
    nulls.context_length = 64;
    nulls.top_k          = 1;
    cases[n++] = (struct fixed_case) { "every text null", nulls, 1, STOP_BUDGET, "aa", 2 };

    for (int i = 0; i < n; ++i) {
        const struct fixed_case * c = &cases[i];
        const struct generation_outputs out = api.generate(c->in);
        /* A null result becomes a printable text, so neither strcmp nor %s is handed a null
           pointer. */
        const char * text = out.text ? out.text : "(null)";
        CHECK(out.status == c->status && out.stop_reason == c->stop_reason && strcmp(text, c->text) == 0 &&
                  api.get_last_token_count() == c->count,
              "%s: status %d stop %d text '%s' count %d; expected %d %d '%s' %d", c->name, out.status, out.stop_reason,
              text, api.get_last_token_count(), c->status, c->stop_reason, c->text, c->count);
    }
}

/* ---- files a load must refuse ---- */

static void check_refused_files(void) {
    static const char * const names[] = { "missing.gguf", "truncated.gguf", "corrupt.gguf", "directory.gguf", "legacy.bin" };
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
        /* A model from the earlier checks is loaded when the first file is tried. The checks below
           expect no model at all, so a refused load must not leave the old one in use. */
        CHECK(!api.load_model(load_inputs(fixture(names[i]), 2)), "%s loaded", names[i]);
        /* Read before the request, so the comparison shows that a refused request leaves the total
           unchanged. */
        const int32_t total = api.get_total_gens();
        const struct generation_outputs out = api.generate(request("ab", 4));
        CHECK(out.status == 0 && out.stop_reason == STOP_NONE && out.text == NULL,
              "%s: generate gave status %d, stop %d", names[i], out.status, out.stop_reason);
        CHECK(api.has_finished() && api.get_total_gens() == total, "%s: refused request counted", names[i]);
        CHECK(api.abort_generate(), "%s: abort without a model", names[i]);
        const struct token_count_outputs tc = api.token_count("ab");
        CHECK(tc.count == 0 && tc.ids == NULL, "%s: token_count without a model", names[i]);
    }
}

int main(int argc, char ** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIBRARY FIXTURE_DIR\n", argv[0]);
        return 100;
    }
    snprintf(fixtures, sizeof(fixtures), "%s", argv[2]);
    /* RTLD_NOW resolves the library's function references here, so an unresolved one fails the
       open instead of a later call. RTLD_LOCAL keeps its names out of the global scope. */
    void * lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "FAILED: dlopen %s: %s\n", argv[1], dlerror());
        return 100;
    }
    if (!bind_api(lib)) {
        return 100;
    }
    /* Has to run before the first request, which replaces these starting values. */
    CHECK(api.get_last_stop_reason() == STOP_NONE && api.get_last_seed() == -1, "values before any request");

    check_seeded_requests();
    check_streaming_and_abort();
    check_fixed_logits();
    check_refused_files();

    printf("\ntext client: %d failed checks\n", failures);
    /* The cap keeps the count inside the 8 bits of an exit status, where 256 would read as 0. */
    return failures < 100 ? failures : 100;
}
