/* Strings and hash tables: concatenation, splitting into words, look-ups by string key and
   integer keys entered into a table (argv[1]: 1 to 4). Every string is a fresh heap copy, as the
   other languages make them. */
#include <stdlib.h>
#include <string.h>

static const char* const words[6] = {"take", "the", "lamp", "now", "north", "go"};

/* A new string: a and b joined. */
static char* join(const char* a, size_t na, const char* b, size_t nb) {
    /* The lengths exclude the terminator, which is added here, so a may be a slice of a longer
       string. The caller frees the result. */
    char* s = malloc(na + nb + 1);
    memcpy(s, a, na), memcpy(s + na, b, nb), s[na + nb] = 0;
    return s;
}

static int concat(void) {
    size_t len[6];
    for (int k = 0; k < 6; k++) len[k] = strlen(words[k]);
    long n = 0;
    for (int i = 1; i <= 1000000; i++) {
        /* Three neighbouring words, wrapping at the end: i = 5 gives "go", "take", "the", joined
           as "gotakethe". */
        int a = i % 6, b = (i + 1) % 6, c = (i + 2) % 6;
        char* ab = join(words[a], len[a], words[b], len[b]);
        char* s = join(ab, len[a] + len[b], words[c], len[c]);
        free(ab);
        n += (long)strlen(s) + (unsigned char)s[2];
        free(s);
    }
    return (int)(n % 256);
}

static int substrings(void) {
    static const char* const sentence = "take the lamp now";
    long n = 0;
    for (int r = 0; r < 1000000; r++) {
        char* found[16];
        int count = 0;
        const char* p = sentence;
        for (;;) {
            while (*p == ' ') p++;
            if (!*p) break;
            const char* start = p;
            while (*p && *p != ' ') p++;
            /* Copies the word between start and p; the sentence has four, well within found. */
            found[count++] = join(start, (size_t)(p - start), "", 0);
        }
        /* Each round adds 4 words plus the 3 letters of "now", so 7. */
        n += count + (long)strlen(found[count - 1]);
        for (int k = 0; k < count; k++) free(found[k]);
    }
    return (int)(n % 256);
}

/* An open-addressing table of string keys. */
struct Entry { char* key; int value; };
/* A power of two, so masking with kSlots - 1 wraps an index. The 1000 keys fill under half the
   slots, so a probe always meets an empty one. */
enum { kSlots = 2048 };
static struct Entry table[kSlots];

static unsigned hashOf(const char* s) {
    unsigned h = 2166136261u;
    while (*s) h = (h ^ (unsigned char)*s++) * 16777619u;
    return h;
}

/* Answers the slot holding key, or the empty slot where it belongs; the caller fills that one in. */
static struct Entry* slotOf(const char* key) {
    unsigned i = hashOf(key) & (kSlots - 1);
    while (table[i].key && strcmp(table[i].key, key) != 0) i = (i + 1) & (kSlots - 1);
    return &table[i];
}

static int lookup(void) {
    char* probes[1000];
    for (int i = 1; i <= 1000; i++) {
        char key[16] = "key";
        int len = 3, digits = 0;
        char rev[8];
        /* Digits come out lowest first, so 120 is stored as 0, 2, 1 and then read backwards to
           form "key120". */
        for (int v = i; v; v /= 10) rev[digits++] = (char)('0' + v % 10);
        while (digits) key[len++] = rev[--digits];
        struct Entry* e = slotOf(key);
        e->key = join(key, (size_t)len, "", 0), e->value = i;
        /* A separate copy from the table's, so look-ups compare characters and not one shared
           pointer. */
        probes[i - 1] = join(key, (size_t)len, "", 0);
    }
    long n = 0;
    for (int i = 1; i <= 1000000; i++) n += slotOf(probes[i % 1000])->value;
    return (int)(n % 256);
}

/* A growing open-addressing table of integer keys. */
static int intKeys(void) {
    unsigned slots = 8, size = 0;
    struct Pair { int key, value; }* pairs = calloc(slots, sizeof *pairs);
    for (int i = 1; i <= 1000000; i++) {
        /* Doubles the table at three quarters full: with 8 slots, the seventh key triggers it.
           This keeps empty slots, which end the probe loops. Key 0 marks an empty slot, so keys
           start at 1. */
        if (size * 4 >= slots * 3) {
            struct Pair* old = pairs;
            pairs = calloc(slots * 2, sizeof *pairs);
            for (unsigned k = 0; k < slots; k++)
                if (old[k].key) {
                    /* The mask has grown, so each key's place is computed anew. Keys are distinct,
                       so the first empty slot will do. */
                    unsigned j = ((unsigned)old[k].key * 2654435761u) & (slots * 2 - 1);
                    while (pairs[j].key) j = (j + 1) & (slots * 2 - 1);
                    pairs[j] = old[k];
                }
            free(old);
            slots *= 2;
        }
        unsigned j = ((unsigned)i * 2654435761u) & (slots - 1);
        while (pairs[j].key && pairs[j].key != i) j = (j + 1) & (slots - 1);
        if (!pairs[j].key) size++;
        pairs[j].key = i, pairs[j].value = i;
    }
    /* 777 was entered above, so this probe needs no test for an empty slot. */
    unsigned j = (777u * 2654435761u) & (slots - 1);
    while (pairs[j].key != 777) j = (j + 1) & (slots - 1);
    int answer = (int)((size + (unsigned)pairs[j].value) % 256);
    free(pairs);
    return answer;
}

int main(int argc, char** argv) {
    int which = argc > 1 ? atoi(argv[1]) : 1;
    switch (which) {
    case 1: return concat();
    case 2: return substrings();
    case 3: return lookup();
    default: return intKeys();
    }
}
