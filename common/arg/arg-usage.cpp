// The usage text: one entry per option in a fixed order. Spellings take the first 24 columns;
// a spelling too long for them stands on its own line and its description follows indented by
// 24 blanks. Defaults are read from the record handed in.

#include "arg-usage.h"

#include <cstdio>
#include <string>

namespace {

// Names and one-letter codes of the sampler chain, as the --samplers and --sampling-seq entries show.
std::string sampler_names(const std::vector<llama_sampler_type> & seq) {
    std::string s;
    for (size_t i = 0; i < seq.size(); ++i) {
        // The separator goes in front of each name but the first, so two names give "a;b" and an
        // empty chain gives an empty text. It is the character on which the --samplers row splits
        // its value.
        s += (i ? ";" : "") + llama_sampling_type_to_str(seq[i]);
    }
    return s;
}

// Each enumerator's value is itself the character code, so a cast is the whole conversion. The
// result has one character per sampler, in chain order and without separators.
std::string sampler_codes(const std::vector<llama_sampler_type> & seq) {
    std::string s;
    for (llama_sampler_type t : seq) {
        s += static_cast<char>(t);
    }
    return s;
}

} // namespace

// The list is written by hand and not produced from the option table, so a new or renamed row in
// the parser has to be entered here as well. Each text is a printf format, in which a literal
// percent sign must be doubled. argv[0] is printed as the program name, so argv must hold at least
// that entry.
void gpt_params_print_usage(int /*argc*/, char ** argv, const gpt_params & params) {
    const llama_sampling_params & sp = params.sparams;
    // Kept in named strings because the pointers from c_str() are handed to printf much further
    // down and must still be valid there.
    const std::string names = sampler_names(sp.sampling_seq);
    const std::string codes = sampler_codes(sp.sampling_seq);

    // The text goes to standard output, while gpt_params_parse writes its error message to stderr,
    // so the two can be redirected separately.
    printf("\n");
    printf("usage: %s [options]\n", argv[0]);
    printf("\n");
    printf("options:\n");
    // Two blanks, ten characters of spelling and twelve blanks make up the 24 columns. The padding
    // is part of the text, so it has to be counted by hand for a new entry.
    printf("  -h, --help            show this help message and exit\n");
    printf("  --version             show version and build info\n");
    printf("  -i, --interactive     run in interactive mode\n");
    printf("  --special             special tokens output enabled\n");
    // Two blanks and 22 characters fill the 24 columns exactly, so the one blank that separates
    // the description pushes it a column to the right.
    printf("  --interactive-specials allow special tokens in user text, in interactive mode\n");
    printf("  --interactive-first   run in interactive mode and wait for input right away\n");
    printf("  -cnv, --conversation  run in conversation mode (does not print special tokens and suffix/prefix)\n");
    printf("  -ins, --instruct      run in instruction mode (use with Alpaca models)\n");
    printf("  -cml, --chatml        run in chatml mode (use with ChatML-compatible models)\n");
    printf("  --multiline-input     allows you to write or paste multiple lines without ending each in '\\'\n");
    // Each use appends to a list in the parser, so several prompts can be in force together.
    printf("  -r PROMPT, --reverse-prompt PROMPT\n");
    printf("                        halt generation at PROMPT, return control in interactive mode\n");
    printf("                        (can be specified more than once for multiple prompts).\n");
    printf("  --color               colorise output to distinguish prompt and user input from generations\n");
    // The default is fixed text, not a value from the record. A typed "-1" is stored as
    // 4294967295, the unsigned form of all ones.
    printf("  -s SEED, --seed SEED  RNG seed (default: -1, use random seed for < 0)\n");
    // The number comes from the record handed in. The parser passes a fresh one, so this shows the
    // built-in default and not what the user typed with -t.
    printf("  -t N, --threads N     number of threads to use during generation (default: %d)\n", params.n_threads);
    printf("  -tb N, --threads-batch N\n");
    // Fixed text, as for the next two thread options: no value of the record is shown, so the
    // wording must be changed by hand if the fallback changes.
    printf("                        number of threads to use during batch and prompt processing (default: same as --threads)\n");
    printf("  -td N, --threads-draft N\n");
    printf("                        number of threads to use during generation (default: same as --threads)\n");
    printf("  -tbd N, --threads-batch-draft N\n");
    printf("                        number of threads to use during batch and prompt processing (default: same as --threads-draft)\n");
    printf("  -p PROMPT, --prompt PROMPT\n");
    printf("                        prompt to start generation with (default: empty)\n");
    // The backslashes are doubled for the C source; the user sees \n, \r, \t, \', \" and \\. The
    // parser applies the option to the prompt, the input prefix and suffix, the negative prompt
    // and the reverse prompts.
    printf("  -e, --escape          process prompt escapes sequences (\\n, \\r, \\t, \\', \\\", \\\\)\n");
    printf("  --prompt-cache FNAME  file to cache prompt state for faster startup (default: none)\n");
    printf("  --prompt-cache-all    if specified, saves user input and generations to cache as well.\n");
    // gpt_params_parse_ex enforces this: it throws when the flag is combined with --interactive,
    // --interactive-first or --instruct.
    printf("                        not supported with --interactive or other interactive options\n");
    printf("  --prompt-cache-ro     if specified, uses the prompt cache but does not update it.\n");
    printf("  --random-prompt       start with a randomized prompt.\n");
    printf("  --in-prefix-bos       prefix BOS to user inputs, preceding the `--in-prefix` string\n");
    printf("  --in-prefix STRING    string to prefix user inputs with (default: empty)\n");
    printf("  --in-suffix STRING    string to suffix after user inputs with (default: empty)\n");
    printf("  -f FNAME, --file FNAME\n");
    // The file's text is added to any prompt given before it, and one final newline is dropped.
    printf("                        prompt file to start generation.\n");
    printf("  -bf FNAME, --binary-file FNAME\n");
    // Unlike -f, this replaces the prompt collected so far.
    printf("                        binary file containing the prompt (read as it stands).\n");
    printf("  -n N, --n-predict N   number of tokens to predict (default: %d, -1 = infinity, -2 = until context filled)\n", params.n_predict);
    printf("  -c N, --ctx-size N    size of the prompt context (default: %d, 0 = loaded from model)\n", params.ctx_size);
    printf("  -b N, --batch-size N  logical maximum batch size (default: %d)\n", params.batch_size);
    printf("  -ub N, --ubatch-size N\n");
    printf("                        physical maximum batch size (default: %d)\n", params.ubatch_size);
    printf("  --samplers            samplers that will be used for generation in the order, separated by ';'\n");
    // This entry and the next show the same chain, once as names and once as codes, because both
    // options write the one field sampling_seq.
    printf("                        (default: %s)\n", names.c_str());
    printf("  --sampling-seq        simplified sequence for samplers that will be used (default: %s)\n", codes.c_str());
    printf("  --top-k N             top-k sampling (default: %d, 0 = disabled)\n", sp.top_k);
    // The conversion shows one decimal and rounds the rest, so a default of 0.05 would appear as
    // 0.1. An entry whose default needs more digits needs another format.
    printf("  --top-p N             top-p sampling (default: %.1f, 1.0 = disabled)\n", (double) sp.top_p);
    printf("  --min-p N             min-p sampling (default: %.1f, 0.0 = disabled)\n", (double) sp.min_p);
    printf("  --tfs N               tail free sampling, parameter z (default: %.1f, 1.0 = disabled)\n", (double) sp.tfs);
    printf("  --typical N           locally typical sampling, parameter p (default: %.1f, 1.0 = disabled)\n", (double) sp.typical_p);
    // The parser stores -1 as it is; it does not replace it with the context size.
    printf("  --repeat-last-n N     last n tokens to consider for penalize (default: %d, 0 = disabled, -1 = ctx_size)\n", sp.repeat_last_n);
    printf("  --repeat-penalty N    penalize repeat sequence of tokens (default: %.1f, 1.0 = disabled)\n", (double) sp.repeat_penalty);
    printf("  --presence-penalty N  repeat alpha presence penalty (default: %.1f, 0.0 = disabled)\n", (double) sp.presence_penalty);
    printf("  --frequency-penalty N repeat alpha frequency penalty (default: %.1f, 0.0 = disabled)\n", (double) sp.frequency_penalty);
    printf("  --dynatemp-range N    dynamic temperature range (default: %.1f, 0.0 = disabled)\n", (double) sp.dynatemp_range);
    printf("  --dynatemp-exp N      dynamic temperature exponent (default: %.1f)\n", (double) sp.dynatemp_exp);
    printf("  --mirostat N          use Mirostat sampling.\n");
    printf("                        Top K, Nucleus, Tail Free and Locally Typical samplers are ignored if used.\n");
    printf("                        (default: %d, 0 = disabled, 1 = Mirostat, 2 = Mirostat 2.0)\n", sp.mirostat);
    printf("  --mirostat-lr N       Mirostat learning rate, parameter eta (default: %.1f)\n", (double) sp.mirostat_lr);
    printf("  --mirostat-ent N      Mirostat target entropy, parameter tau (default: %.1f)\n", (double) sp.mirostat_ent);
    printf("  -l TOKEN_ID(+/-)BIAS, --logit-bias TOKEN_ID(+/-)BIAS\n");
    printf("                        modifies the likelihood of token appearing in the completion,\n");
    // Traced through parse_logit_bias, the number ends at the '+', so token 15043 gets the bias 1;
    // the form on the next line stores -1.
    printf("                        i.e. `--logit-bias 15043+1` to increase likelihood of token ' Hello',\n");
    printf("                        or `--logit-bias 15043-1` to decrease likelihood of token ' Hello'\n");
    printf("  --grammar GRAMMAR     BNF-like grammar to constrain generations (see samples in grammars/ dir)\n");
    // The file's text is added to a grammar given earlier on the command line, while a later
    // --grammar replaces it.
    printf("  --grammar-file FNAME  file to read grammar from\n");
    printf("  --cfg-negative-prompt PROMPT\n");
    printf("                        negative prompt to use for guidance. (default: empty)\n");
    printf("  --cfg-negative-prompt-file FNAME\n");
    printf("                        negative prompt file to use for guidance. (default: empty)\n");
    // %f prints six decimals, so a value of 1 appears as 1.000000, unlike the entries above with
    // one decimal.
    printf("  --cfg-scale N         strength of guidance (default: %f, 1.0 = disable)\n", (double) sp.cfg_scale);
    // The words in braces, here and for --pooling, must match the word lists in the parser, since
    // pick_word refuses any other spelling or letter case.
    printf("  --rope-scaling {none,linear,yarn}\n");
    printf("                        RoPE frequency scaling method, defaults to linear unless specified by the model\n");
    printf("  --rope-scale N        RoPE context scaling factor, expands context by a factor of N\n");
    printf("  --rope-freq-base N    RoPE base frequency, used by NTK-aware scaling (default: loaded from model)\n");
    // The factor works the other way round from --rope-scale: 0.25 here asks for the same
    // expansion as 4 there.
    printf("  --rope-freq-scale N   RoPE frequency scaling factor, expands context by a factor of 1/N\n");
    printf("  --yarn-orig-ctx N     YaRN: original context size of model (default: 0 = model training context size)\n");
    // This default and the next are fixed text, whereas the two beta entries below read theirs
    // from the record. If the record's defaults change, these lines have to be edited too.
    printf("  --yarn-ext-factor N   YaRN: extrapolation mix factor (default: 1.0, 0.0 = full interpolation)\n");
    printf("  --yarn-attn-factor N  YaRN: scale sqrt(t) or attention magnitude (default: 1.0)\n");
    printf("  --yarn-beta-slow N    YaRN: high correction dim or alpha (default: %.1f)\n", (double) params.yarn_beta_slow);
    printf("  --yarn-beta-fast N    YaRN: low correction dim or beta (default: %.1f)\n", (double) params.yarn_beta_fast);
    printf("  --pooling {none,mean,cls}\n");
    printf("                        pooling type for embeddings, use model default if unspecified\n");
    printf("  -dt N, --defrag-thold N\n");
    printf("                        KV cache defragmentation threshold (default: %.1f, < 0 - disabled)\n", (double) params.defrag_thold);
    // The parser's row for this option sets the ignore_eos flag and adds no entry to the bias
    // table. Typed as a --logit-bias value, 2-inf stands for minus infinity on token 2.
    printf("  --ignore-eos          ignore end of stream token and continue generating (implies --logit-bias 2-inf)\n");
    printf("  --penalize-nl         penalize newline tokens\n");
    // A negative N is accepted by the parser and stored as 0.
    printf("  --temp N              temperature (default: %.1f)\n", (double) sp.temp);
    // Sets the same flag as --perplexity, a spelling that has no entry of its own in this text.
    printf("  --all-logits          return logits for all tokens in the batch (default: disabled)\n");
    printf("  --hellaswag           compute HellaSwag score over random tasks from datafile supplied with -f\n");
    // The task counts are size_t fields, hence %zu; %d would not match the argument's type.
    printf("  --hellaswag-tasks N   number of tasks to use when computing the HellaSwag score (default: %zu)\n", params.hellaswag_tasks);
    printf("  --winogrande          compute Winogrande score over random tasks from datafile supplied with -f\n");
    printf("  --winogrande-tasks N  number of tasks to use when computing the Winogrande score (default: %zu)\n", params.winogrande_tasks);
    printf("  --multiple-choice     compute multiple choice score over random tasks from datafile supplied with -f\n");
    // The spelling takes 27 columns but stays on the line, so its description begins after a
    // single blank and not at the usual column.
    printf("  --multiple-choice-tasks N number of tasks to use when computing the multiple choice score (default: %zu)\n", params.multiple_choice_tasks);
    printf("  --kl-divergence       computes KL-divergence to logits provided via --kl-divergence-base\n");
    printf("  --keep N              number of tokens to keep from the initial prompt (default: %d, -1 = all)\n", params.keep);
    printf("  --draft N             number of tokens to draft for speculative decoding (default: %d)\n", params.draft);
    printf("  --chunks N            max number of chunks to process (default: %d, -1 = all)\n", params.chunks);
    printf("  -np N, --parallel N   number of parallel sequences to decode (default: %d)\n", params.parallel);
    printf("  -ns N, --sequences N  number of sequences to decode (default: %d)\n", params.sequences);
    printf("  -ps N, --p-split N    speculative decoding split probability (default: %.1f)\n", (double) params.p_split);
    // The default is written out here, while the next entry looks its flag up in the record. A
    // change to the default of cont_batching would have to be repeated in this text.
    printf("  -cb, --cont-batching  enable continuous batching (a.k.a dynamic batching) (default: disabled)\n");
    printf("  -fa, --flash-attn     enable Flash Attention (default: %s)\n", params.flash_attn ? "enabled" : "disabled");
    printf("  --mmproj MMPROJ_FILE  path to a multimodal projector file for LLaVA\n");
    printf("  --image IMAGE_FILE    path to an image file. use with multimodal models. Specify multiple times for batching\n");
    // This hides the entry and nothing more: the parser accepts --mlock on every platform, so a
    // command line that uses it does not fail as unknown. The same holds for --no-mmap below.
    if (gpt_params_supports_mlock()) {
        printf("  --mlock               force system to keep model in RAM rather than swapping or compressing\n");
    }
    if (gpt_params_supports_mmap()) {
        printf("  --no-mmap             do not memory-map model (slower load but may reduce pageouts if not using mlock)\n");
    }
    printf("  --numa TYPE           attempt optimizations that help on some NUMA systems\n");
    // The choices are indented by 26 blanks, two more than a description, to set them off as a
    // list.
    printf("                          - distribute: spread execution evenly over all nodes\n");
    printf("                          - isolate: only spawn threads on CPUs on the node that execution started on\n");
    printf("                          - numactl: use the CPU map provided by numactl\n");
    printf("                        if run without this previously, it is recommended to drop the system page cache before using this\n");
    printf("                        (see the NUMA notes of your operating system's documentation)\n");
    // The condition governs the help text alone. In a build without offload support the parser
    // still accepts these options; -ngl and -ngld store their count and print a warning.
    if (llama_supports_gpu_offload()) {
        printf("  -ngl N, --n-gpu-layers N\n");
        printf("                        number of layers to store in VRAM\n");
        printf("  -ngld N, --n-gpu-layers-draft N\n");
        printf("                        number of layers to store in VRAM for the draft model\n");
        printf("  -sm SPLIT_MODE, --split-mode SPLIT_MODE\n");
        printf("                        how to split the model across multiple GPUs, one of:\n");
        printf("                          - none: use one GPU only\n");
        printf("                          - layer (default): split layers and KV across GPUs\n");
        printf("                          - row: split rows across GPUs\n");
        printf("  -ts SPLIT, --tensor-split SPLIT\n");
        // With "3,1" the first device gets 3, the second 1 and the remaining ones 0. The parser
        // also takes '/' as a separator.
        printf("                        fraction of the model to offload to each GPU, comma-separated list of proportions, e.g. 3,1\n");
        printf("  -mg i, --main-gpu i   the GPU to use for the model (with split-mode = none),\n");
        printf("                        or for intermediate results and KV (with split-mode = row) (default: %d)\n", params.main_gpu);
    }
    printf("  --rpc SERVERS         comma separated list of RPC servers\n");
    printf("  --verbose-prompt      print a verbose prompt before generation (default: %s)\n", params.verbose_prompt ? "true" : "false");
    // The words are swapped against the field: the option clears display_prompt, so a true field
    // means the option is off and "false" is shown.
    printf("  --no-display-prompt   don't print prompt at generation (default: %s)\n", params.display_prompt ? "false" : "true");
    printf("  -gan N, --grp-attn-n N\n");
    printf("                        group-attention factor (default: %d)\n", params.grp_attn_n);
    printf("  -gaw N, --grp-attn-w N\n");
    // grp_attn_w is an integer field, as its set_int row requires, so the cast is what makes the
    // argument fit %.1f. A width of 512 prints as 512.0.
    printf("                        group-attention width (default: %.1f)\n", (double) params.grp_attn_w);
    printf("  -dkvc, --dump-kv-cache\n");
    printf("                        verbose print of the KV cache\n");
    printf("  -nkvo, --no-kv-offload\n");
    printf("                        disable KV offload\n");
    printf("  -ctk TYPE, --cache-type-k TYPE\n");
    // A std::string cannot be read by %s, so the C string is passed.
    printf("                        KV cache data type for K (default: %s)\n", params.cache_type_k.c_str());
    printf("  -ctv TYPE, --cache-type-v TYPE\n");
    printf("                        KV cache data type for V (default: %s)\n", params.cache_type_v.c_str());
    printf("  --simple-io           use basic IO for better compatibility in subprocesses and limited consoles\n");
    // The implication is carried out while parsing: both adapter rows clear use_mmap, and no
    // option sets it again.
    printf("  --lora FNAME          apply LoRA adapter (implies --no-mmap)\n");
    printf("  --lora-scaled FNAME S apply LoRA adapter with user defined scaling S (implies --no-mmap)\n");
    printf("  --lora-base FNAME     optional model to use as a base for the layers modified by the LoRA adapter\n");
    printf("  --control-vector FNAME\n");
    printf("                        add a control vector\n");
    printf("  --control-vector-scaled FNAME S\n");
    printf("                        add a control vector with user defined scaling S\n");
    printf("  --control-vector-layer-range START END\n");
    printf("                        layer range to apply the control vector(s) to, start and end inclusive\n");
    printf("  -m FNAME, --model FNAME\n");
    // The path passed for %s repeats the literal in gpt_params_handle_model_default; the two have
    // to be changed together, or the help would name another default than the one used.
    printf("                        model path (default: models/$filename with filename from --hf-file or --model-url if set, otherwise %s)\n",
           "models/7B/ggml-model-f16.gguf");
    printf("  -md FNAME, --model-draft FNAME\n");
    printf("                        draft model for speculative decoding (default: unused)\n");
    printf("  -mu MODEL_URL, --model-url MODEL_URL\n");
    // A '?' query and a '#' fragment are cut off before that last piece is taken, so
    // "a/m.gguf?x=1" names m.gguf.
    printf("                        model address; its last path piece names the default model file (default: unused)\n");
    printf("  -hfr REPO, --hf-repo REPO\n");
    printf("                        Hugging Face model repository (default: unused)\n");
    printf("  -hff FILE, --hf-file FILE\n");
    printf("                        Hugging Face model file (default: unused)\n");
    printf("  -ld LOGDIR, --logdir LOGDIR\n");
    // The parser adds a closing '/' when the path has none.
    printf("                        path under which to save YAML logs (no logging if unset)\n");
    printf("  -lcs FNAME, --lookup-cache-static FNAME\n");
    printf("                        path to static lookup cache to use for lookup decoding (not updated by generation)\n");
    printf("  -lcd FNAME, --lookup-cache-dynamic FNAME\n");
    printf("                        path to dynamic lookup cache to use for lookup decoding (updated by generation)\n");
    printf("  --override-kv KEY=TYPE:VALUE\n");
    // Each use adds to one list, which gpt_params_parse_ex closes with a zero-filled element once
    // all arguments are read.
    printf("                        advanced option to override model metadata by key. may be specified multiple times.\n");
    printf("                        types: int, float, bool, str. example: --override-kv tokenizer.ggml.add_bos_token=bool:false\n");
    printf("  -ptc N, --print-token-count N\n");
    printf("                        print token count every N tokens (default: %d)\n", params.print_token_count);
    printf("  --check-tensors       check model tensor data for invalid values\n");
    printf("\n");
}
