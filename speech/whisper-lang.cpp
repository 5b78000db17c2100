// The language table and its lookups.
#include "whisper-lang.h"

#include "whisper-impl.h"

#include <algorithm>

// Built on the first call, which the language makes safe between threads, and never changed
// afterwards, so text pointers taken from it stay valid while the program runs. The ids are
// offsets into the model's language tokens: renumbering an entry would make it stand for another
// token. The map walks by code, not by id, so "af" (68) comes before "en" (0).
const whisper_lang_table_t & whisper_lang_table() {
    static const whisper_lang_table_t table = {
        { "en", { 0, "english" } },         { "zh", { 1, "chinese" } },       { "de", { 2, "german" } },
        { "es", { 3, "spanish" } },         { "ru", { 4, "russian" } },       { "ko", { 5, "korean" } },
        { "fr", { 6, "french" } },          { "ja", { 7, "japanese" } },      { "pt", { 8, "portuguese" } },
        { "tr", { 9, "turkish" } },         { "pl", { 10, "polish" } },       { "ca", { 11, "catalan" } },
        { "nl", { 12, "dutch" } },          { "ar", { 13, "arabic" } },       { "sv", { 14, "swedish" } },
        { "it", { 15, "italian" } },        { "id", { 16, "indonesian" } },   { "hi", { 17, "hindi" } },
        { "fi", { 18, "finnish" } },        { "vi", { 19, "vietnamese" } },   { "he", { 20, "hebrew" } },
        { "uk", { 21, "ukrainian" } },      { "el", { 22, "greek" } },        { "ms", { 23, "malay" } },
        { "cs", { 24, "czech" } },          { "ro", { 25, "romanian" } },     { "da", { 26, "danish" } },
        { "hu", { 27, "hungarian" } },      { "ta", { 28, "tamil" } },        { "no", { 29, "norwegian" } },
        { "th", { 30, "thai" } },           { "ur", { 31, "urdu" } },         { "hr", { 32, "croatian" } },
        { "bg", { 33, "bulgarian" } },      { "lt", { 34, "lithuanian" } },   { "la", { 35, "latin" } },
        { "mi", { 36, "maori" } },          { "ml", { 37, "malayalam" } },    { "cy", { 38, "welsh" } },
        { "sk", { 39, "slovak" } },         { "te", { 40, "telugu" } },       { "fa", { 41, "persian" } },
        { "lv", { 42, "latvian" } },        { "bn", { 43, "bengali" } },      { "sr", { 44, "serbian" } },
        { "az", { 45, "azerbaijani" } },    { "sl", { 46, "slovenian" } },    { "kn", { 47, "kannada" } },
        { "et", { 48, "estonian" } },       { "mk", { 49, "macedonian" } },   { "br", { 50, "breton" } },
        { "eu", { 51, "basque" } },         { "is", { 52, "icelandic" } },    { "hy", { 53, "armenian" } },
        { "ne", { 54, "nepali" } },         { "mn", { 55, "mongolian" } },    { "bs", { 56, "bosnian" } },
        { "kk", { 57, "kazakh" } },         { "sq", { 58, "albanian" } },     { "sw", { 59, "swahili" } },
        { "gl", { 60, "galician" } },       { "mr", { 61, "marathi" } },      { "pa", { 62, "punjabi" } },
        { "si", { 63, "sinhala" } },        { "km", { 64, "khmer" } },        { "sn", { 65, "shona" } },
        { "yo", { 66, "yoruba" } },         { "so", { 67, "somali" } },       { "af", { 68, "afrikaans" } },
        { "oc", { 69, "occitan" } },        { "ka", { 70, "georgian" } },     { "be", { 71, "belarusian" } },
        { "tg", { 72, "tajik" } },          { "sd", { 73, "sindhi" } },       { "gu", { 74, "gujarati" } },
        { "am", { 75, "amharic" } },        { "yi", { 76, "yiddish" } },      { "lo", { 77, "lao" } },
        { "uz", { 78, "uzbek" } },          { "fo", { 79, "faroese" } },      { "ht", { 80, "haitian creole" } },
        { "ps", { 81, "pashto" } },         { "tk", { 82, "turkmen" } },      { "nn", { 83, "nynorsk" } },
        { "mt", { 84, "maltese" } },        { "sa", { 85, "sanskrit" } },     { "lb", { 86, "luxembourgish" } },
        { "my", { 87, "myanmar" } },        { "bo", { 88, "tibetan" } },      { "tl", { 89, "tagalog" } },
        { "mg", { 90, "malagasy" } },       { "as", { 91, "assamese" } },     { "tt", { 92, "tatar" } },
        { "haw", { 93, "hawaiian" } },      { "ln", { 94, "lingala" } },      { "ha", { 95, "hausa" } },
        { "ba", { 96, "bashkir" } },        { "jw", { 97, "javanese" } },     { "su", { 98, "sundanese" } },
        { "yue", { 99, "cantonese" } },
    };
    return table;
}

// The map is keyed by code, so finding an id means walking it. Ids outside 0 to 99 give null
// without a log line, which leaves the caller to decide whether that is an error. The text belongs
// to the table and must not be freed.
const char * whisper_lang_code(int id) {
    for (const auto & kv : whisper_lang_table()) {
        if (kv.second.first == id) {
            return kv.first.c_str();
        }
    }
    return nullptr;
}

// Taken from the table, so it follows when a language is added. It is the highest id, 99 here, not
// the number of languages: an array indexed by id needs one element more, as the probabilities
// filled by whisper_lang_auto_detect_with_state do.
int whisper_lang_max_id(void) {
    int max_id = 0;
    for (const auto & kv : whisper_lang_table()) {
        max_id = std::max(max_id, kv.second.first);
    }
    return max_id;
}

// Accepts a code or a full English name, so "de" and "german" both give 2. The match is exact and
// case-sensitive: "German" gives -1 and an error line, as does an empty string.
int whisper_lang_id(const char * lang) {
    if (lang == nullptr) {
        // A null can't be compared with a string or passed to %s, so it is answered here with a
        // substitute text.
        WHISPER_LOG_ERROR("%s: unknown language '%s'\n", __func__, "(null)");
        return -1;
    }
    // Compared in place: a key made from a caller's text (of any length) could fail to allocate.
    const whisper_lang_table_t & table = whisper_lang_table();
    // Codes are tried over the whole table before any name, so a code match wins wherever its
    // entry lies in the walk.
    for (const auto & kv : table) {
        if (kv.first == lang) {
            return kv.second.first;
        }
    }
    for (const auto & kv : table) {
        if (kv.second.second == lang) {
            return kv.second.first;
        }
    }
    WHISPER_LOG_ERROR("%s: unknown language '%s'\n", __func__, lang);
    return -1;
}

// The logging counterpart of whisper_lang_code: the same result, with an error line for an unknown
// id. The null is still returned, so callers have to check before printing it.
const char * whisper_lang_str(int id) {
    const char * code = whisper_lang_code(id);
    if (code == nullptr) {
        WHISPER_LOG_ERROR("%s: unknown language id %d\n", __func__, id);
    }
    return code;
}

// Full name instead of code, so 2 gives "german"; an unknown id gives null after an error line.
// The text is owned by the table.
const char * whisper_lang_str_full(int id) {
    for (const auto & kv : whisper_lang_table()) {
        if (kv.second.first == id) {
            return kv.second.second.c_str();
        }
    }
    WHISPER_LOG_ERROR("%s: unknown language id %d\n", __func__, id);
    return nullptr;
}

// Plain arithmetic with no check of the id or of ctx, which must not be null. With token_sot at
// 50258, "de" (2) becomes 50258 + 1 + 2 = 50261. An id beyond the model's own languages lands on
// whatever token follows them, which is why language detection limits its ids to num_languages()
// before calling this.
whisper_token whisper_token_lang(whisper_context * ctx, int lang_id) {
    return ctx->vocab.token_sot + 1 + lang_id;
}
