// Engine runs inside Wine on sound and damaged builder images: full exit status and report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mmLoad/mmLoadKit.h"
#include "mman/mmImageHeader.h"
#include "support/runEngine.h"

namespace {

// The builder's image computes 3 + 4 and quits with the answer.
constexpr DWORD ranStatus = 7;

// Runs the console engine on a file with extra options first.
void runOn(const std::string& file, DWORD* status, std::string* output, const std::string& options = "") {
    ASSERT_TRUE(runConsoleEngine(options + quoteWord(file), status, output)) << "the engine hung on " << file;
}

// A sound image loads in every form and policy and runs to its quit.
TEST(EngineImageRun, SoundImagesLoadAndRun) {
    struct Variant { const char* name; std::vector<uint8_t> bytes; const char* options; const char* note; };
    const Variant variants[] = {
        {"sound_plain", kernelImage(), "", nullptr},
        {"sound_packed", gzipBody(kernelImage()), "", nullptr},
        {"sound_foreign", foreignByteOrder(kernelImage()), "-l promote ", nullptr},
        {"sound_demoted", kernelImage(), "-l demote ", nullptr},
        // An unknown compression is noted, naming the image, and the body is read as plain: the
        // note does not claim the image cannot be loaded when it then loads and runs.
        {"sound_unknown_compression", [] { std::vector<uint8_t> i = kernelImage(); i[43] = 2; return i; }(), "",
         ": unrecognized image format (compression 2): the body is read as uncompressed"},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        std::string file = writeImage(v.name, v.bytes);
        DWORD status = 0;
        std::string output;
        runOn(file, &status, &output, v.options);
        EXPECT_EQ(status, ranStatus) << output;
        if (v.note == nullptr) continue;
        EXPECT_NE(output.find(file + v.note), std::string::npos) << output;
        EXPECT_EQ(output.find("Can't load image."), std::string::npos) << output;
    }
}

// One damage done to a sound image, and the status and text its report must have (no text: the
// image still runs to its quit); an image whose compression byte is unknown must show the note
// that names it, too.
struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
    DWORD status;
    const char* text;
    bool compressionNote = false;
};

// The OT entry of the object saved at address `saved`, in a builder image.
uint32_t entryOf(const std::vector<uint8_t>& image, uint32_t saved) {
    return oldOtOffset(image) + (saved - imageWord(image, 112));
}

// A word of the OT entry of the registry, in a builder image.
uint32_t registryEntry(const std::vector<uint8_t>& image) {
    return entryOf(image, imageWord(image, 124));
}

// The file offset of slot k of the object saved at address `saved`.
uint32_t slotAt(const std::vector<uint8_t>& image, uint32_t saved, uint32_t k) {
    return oldDataOffset(image) + (imageWord(image, entryOf(image, saved)) - imageWord(image, 104)) + 4 * k;
}

// The file offset of the suspended-context slot of the first process, which waits on a ready list.
uint32_t firstProcessContextSlot(const std::vector<uint8_t>& image) {
    uint32_t nil = savedAddressOfRegistrySlot(0);
    uint32_t lists = imageWord(image, slotAt(image, savedAddressOfRegistrySlot(3), 0));
    for (uint32_t i = 0; i < 8; i++) {
        uint32_t process = imageWord(image, slotAt(image, imageWord(image, slotAt(image, lists, i)), 0));
        if (process != nil) return slotAt(image, process, 1);
    }
    return 0;
}

// A class's format word, in a builder image, as a SmallInteger of the given ClassFormat.
void setClassFormat(std::vector<uint8_t>& image, uint32_t savedClass, uint32_t format) {
    setImageWord(image, slotAt(image, savedClass, 2), (format << 2) | 3);
}

// Registry slot k of a builder image.
void setRegistrySlot(std::vector<uint8_t>& image, uint32_t k, uint32_t value) {
    setImageWord(image, slotAt(image, imageWord(image, 124), k), value);
}

// The note an unknown compression byte gives, before the body is read.
const char* const compressionNote = ": unrecognized image format (compression 2)";

const Damage damages[] = {
    {"header_cut", [](std::vector<uint8_t>& i) { i.resize(100); }, 0x4201, "shorter than 512 bytes"},
    {"major_8", [](std::vector<uint8_t>& i) { i[40] = 8; }, 0x24203, "format 8.3 cannot be loaded"},
    {"minor_4", [](std::vector<uint8_t>& i) { i[41] = 4; }, 0x24203, "format 9.4 cannot be loaded"},
    {"body_cut", [](std::vector<uint8_t>& i) { i.resize(i.size() - 100); }, 0x4201, "the file ends before"},
    {"ot_misfit", [](std::vector<uint8_t>& i) { setImageWord(i, 116, imageWord(i, 116) + 4); }, 0x24203,
     "not a whole number of entries"},
    {"huge_space", [](std::vector<uint8_t>& i) { setImageWord(i, 108, 0x7FFFFF00); }, 0x24203, "larger than"},
    {"slot_outside", [](std::vector<uint8_t>& i) { setImageWord(i, firstReferenceSlotOffset(i), 0x100); }, 0xB400,
     "points outside every space"},
    {"slot_unaligned", [](std::vector<uint8_t>& i) { setImageWord(i, firstReferenceSlotOffset(i), 0x1000002); }, 0xB400,
     "is no object reference"},
    {"class_character", [](std::vector<uint8_t>& i) { setImageWord(i, registryEntry(i) + 4, 0x41); }, 0xB400,
     "is no object"},
    {"class_not_a_class", [](std::vector<uint8_t>& i) { setImageWord(i, registryEntry(i) + 4, imageWord(i, 124)); },
     0xB400, "which is no class"},
    {"body_outside", [](std::vector<uint8_t>& i) { setImageWord(i, registryEntry(i), 0x40); }, 0xB400,
     "lies outside its space"},
    {"size_escape", [](std::vector<uint8_t>& i) { setImageWord(i, registryEntry(i) + 8, imageWord(i, registryEntry(i) + 8) | 0x7FF0000); },
     0xB400, "is no size"},
    {"registry_immediate", [](std::vector<uint8_t>& i) { setImageWord(i, 124, 7); }, 0x24203,
     "registry is not an object reference"},
    {"registry_outside", [](std::vector<uint8_t>& i) { setImageWord(i, 124, 0x10); }, 0xB400,
     "points outside every space"},
    {"segment_gap", [](std::vector<uint8_t>& i) { i = twoSegments(i, 0x10000, 0x3000); setImageWord(i, 124, headerBetweenSegments(i)); },
     0xB400, "points outside every space"},
    {"segment_table", [](std::vector<uint8_t>& i) { i = twoSegments(i, 0x10000, 0x3000); setImageWord(i, oldOtOffset(i), 0x40); },
     0xB400, "segment table record 0 does not fit"},
    {"chunk_owner", [](std::vector<uint8_t>& i) {
         uint32_t moved;
         i = bodyIntoChunk(i, false, &moved);
         setImageWord(i, imageHeaderBytes + imageWord(i, 92) + 20 + 8, imageWord(i, 124));
     }, 0xB400, "is not the body of its owner"},
    {"chunk_loop", [](std::vector<uint8_t>& i) {
         uint32_t moved;
         i = bodyIntoChunk(i, false, &moved);
         setImageWord(i, imageHeaderBytes + imageWord(i, 92) + 20 + 4, imageWord(i, 96) + 20);
     }, 0xB400, "LargeSpace"},
    {"fixed_chunk_outside", [](std::vector<uint8_t>& i) {
         uint32_t moved;
         i = bodyIntoChunk(i, true, &moved);
         setImageWord(i, imageHeaderBytes + 20 + imageWord(i, 212) + 20 + 12, 0x10);
     }, 0xB400, "FixedSpace chunk"},
    {"gzip_magic", [](std::vector<uint8_t>& i) { i = gzipBody(i); i[imageHeaderBytes] = 0; }, 0x4604,
     "compressed body is damaged"},
    {"gzip_cut", [](std::vector<uint8_t>& i) { i = gzipBody(i); i.resize(i.size() / 2); }, 0x4604,
     "compressed body is damaged"},
    {"gzip_garbage", [](std::vector<uint8_t>& i) { i = gzipBody(i); for (size_t k = 600; k < 700; k++) i[k] ^= 0x5A; },
     0x4604, "compressed body is damaged"},
    {"policy_byte", [](std::vector<uint8_t>& i) { i[42] = 5; }, 0x24203, "load policy is none of normal, promote and demote"},
    {"eden_policy_huge", [](std::vector<uint8_t>& i) { setImageWord(i, 160, 0xFFFFFFFF); }, 0x4604,
     "the spaces of the image could not be reserved"},
    {"perm_data_without_objects", [](std::vector<uint8_t>& i) { setImageWord(i, 188, 4); i.resize(i.size() + 4); }, 0x4604,
     "Can't initialize PermSpace: data without objects"},
    // An unknown compression byte is only a note: the body read as plain is then refused.
    {"unknown_compression_packed", [](std::vector<uint8_t>& i) { i = gzipBody(i); i[43] = 2; }, 0x4201,
     "the file ends before", true},
    {"unknown_compression_bad_oop", [](std::vector<uint8_t>& i) { i[43] = 2; setImageWord(i, firstReferenceSlotOffset(i), 0x100); },
     0xB400, "points outside every space", true},
    {"unknown_compression_zeroed", [](std::vector<uint8_t>& i) { i[43] = 2; std::fill(i.begin() + imageHeaderBytes, i.end(), 0); },
     0xB400, "Bad oop contained in image", true},
    {"no_ready_process", [](std::vector<uint8_t>& i) { setImageWord(i, firstProcessContextSlot(i), savedAddressOfRegistrySlot(1)); },
     0xB400, "Image has no processes ready to be activated"},
    {"first_pc_beyond_method", [](std::vector<uint8_t>& i) {
         uint32_t context = imageWord(i, firstProcessContextSlot(i));
         setImageWord(i, slotAt(i, context, 1), (100000u << 2) | 3);
     }, 0xB400, "pc lies beyond its method"},
    // The engine allocates from the Array slot: nil there is refused before anything runs.
    {"array_slot_nil", [](std::vector<uint8_t>& i) { setRegistrySlot(i, 12, savedAddressOfRegistrySlot(0)); }, 0xB400,
     "registry slot 12 holds nil"},
    // Classes of immediates may declare named fields (a Character's value): the image loads and runs.
    {"character_one_field", [](std::vector<uint8_t>& i) { setClassFormat(i, savedAddressOfRegistrySlot(8), 0x4001); },
     ranStatus, nullptr},
    {"character_three_fields", [](std::vector<uint8_t>& i) { setClassFormat(i, savedAddressOfRegistrySlot(8), 0x4003); },
     ranStatus, nullptr},
    {"small_integer_one_field", [](std::vector<uint8_t>& i) { setClassFormat(i, savedAddressOfRegistrySlot(7), 0x4001); },
     ranStatus, nullptr},
    {"small_integer_three_fields", [](std::vector<uint8_t>& i) { setClassFormat(i, savedAddressOfRegistrySlot(7), 0x4003); },
     ranStatus, nullptr},
};

// Every damaged image ends in its report, naming the image, with the report's status; a shape the
// engine can run runs to its quit.
TEST(EngineImageRun, DamagedImagesEndInTheirReports) {
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        std::vector<uint8_t> image = kernelImage();
        d.apply(image);
        std::string file = writeImage(std::string("damaged_") + d.name, image);
        DWORD status = 0;
        std::string output;
        runOn(file, &status, &output);
        EXPECT_EQ(status, d.status) << output;
        if (d.text == nullptr) continue;  // no damage the engine must refuse: the image ran
        EXPECT_NE(output.find(file), std::string::npos) << output;
        EXPECT_NE(output.find(d.text), std::string::npos) << output;
        if (d.compressionNote) EXPECT_NE(output.find(file + compressionNote), std::string::npos) << output;
        EXPECT_EQ(output.find("Can't load image."), std::string::npos) << output;
    }
}

// A file that cannot be read, a missing file and a bad load policy are reported with the usage;
// a word that begins with "/" and holds a further "/" or ends in ".im" names an image, not an option.
TEST(EngineImageRun, UnopenableImagesAndBadPoliciesAreUserErrors) {
    std::string file = writeImage("sound_for_policy", kernelImage());
    CreateDirectoryA("a_directory.im", nullptr);
    struct Case { std::string arguments; DWORD status; std::string text; };
    const Case cases[] = {
        {"a_directory.im", 0x20207, "Can't open a_directory.im"},
        {"missing.im", 0x20207, "Can't open missing.im"},
        {"/home/u/nosuch.im", 0x20207, "Can't open /home/u/nosuch.im"},
        {"/nosuch.im", 0x20207, "Can't open /nosuch.im"},
        {"/NOSUCH.IM", 0x20207, "Can't open /NOSUCH.IM"},
        {"/no/such", 0x20207, "Can't open /no/such"},
        {"-l sideways " + file, 0x20407, file + ": invalid load policy 'sideways'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        DWORD status = 0;
        std::string output;
        ASSERT_TRUE(runConsoleEngine(c.arguments, &status, &output));
        EXPECT_EQ(status, c.status) << output;
        EXPECT_NE(output.find(c.text), std::string::npos) << output;
        EXPECT_NE(output.find("usage:"), std::string::npos) << output;
    }
}

// A bound image is loaded from the engine's own read-only resource, plain or compressed; a
// damaged one ends in its report, naming the bound image.
TEST(EngineImageRun, BoundImagesLoadOrReport) {
    struct Case { const char* name; std::vector<uint8_t> image; DWORD status; const char* text; };
    std::vector<uint8_t> damaged = kernelImage();
    setImageWord(damaged, firstReferenceSlotOffset(damaged), 0x100);
    const Case cases[] = {
        {"qrntoec_bound_plain", kernelImage(), ranStatus, ""},
        {"qrntoec_bound_packed", gzipBody(kernelImage()), ranStatus, ""},
        {"qrntoec_bound_damaged", damaged, 0xB400, "points outside every space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string exe = bindImage(c.name, c.image);
        DWORD status = 0;
        std::string output;
        ASSERT_TRUE(runConsoleEngine("ignored.im", &status, &output, RunOptions{}, exe.c_str()));
        EXPECT_EQ(status, c.status) << output;
        EXPECT_NE(output.find(c.text), std::string::npos) << output;
        EXPECT_EQ(output.find("ignored.im"), std::string::npos) << output;
    }
}

// Option bit 0x10000 says that it toggles the translated float primitives before the image opens.
TEST(EngineImageRun, FloatPrimitiveToggleIsAnnounced) {
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runConsoleEngine("-o 0x10000 missing.im", &status, &output));
    EXPECT_EQ(status, 0x20207u);
    EXPECT_EQ(output.rfind("disabling translated float prims; default enabled\n", 0), 0u) << output;
}

// The promote policy refuses an image that has a PermSpace.
TEST(EngineImageRun, PromotingAnImageWithPermSpaceIsFatal) {
    std::string file = writeImage("perm_image", intoPermSpace(kernelImage()));
    DWORD status = 0;
    std::string output;
    runOn(file, &status, &output, "-l promote ");
    EXPECT_EQ(status, 0x6B400u) << output;
    EXPECT_NE(output.find("Unable to promote objects from OldSpace to PermSpace"), std::string::npos) << output;
    runOn(file, &status, &output);
    EXPECT_EQ(status, ranStatus) << output;
}

// Seeded random damage anywhere in plain and compressed images never crashes or hangs the
// engine: it loads and runs, or ends in a report that names the image.
TEST(EngineImageRun, RandomDamageEndsInAReportOrALoad) {
    std::mt19937 random(20261219);
    const std::vector<uint8_t> plain = kernelImage();
    const std::vector<uint8_t> packed = gzipBody(plain);
    int reports = 0;
    for (int run = 0; run < 120; run++) {
        std::vector<uint8_t> image = run % 3 == 2 ? packed : plain;
        int flips = 1 + static_cast<int>(random() % 6);
        for (int k = 0; k < flips; k++) {
            // A quarter of the runs damage the header, a quarter the object table, the rest anywhere.
            size_t ot = oldOtOffset(plain);
            size_t at = run % 4 == 0   ? random() % imageHeaderBytes
                        : run % 4 == 1 && image.size() == plain.size() ? ot + random() % (plain.size() - ot)
                                                                        : random() % image.size();
            image[at] ^= static_cast<uint8_t>(1u << (random() % 8));
        }
        std::string file = writeImage("random_" + std::to_string(run), image);
        SCOPED_TRACE(file);
        DWORD status = 0;
        std::string output;
        runOn(file, &status, &output);
        EXPECT_NE(status & 0xC0000000u, 0xC0000000u) << "the engine crashed: " << output;
        EXPECT_NE(status, 0u) << output;
        if (output.find(file) != std::string::npos) reports++;
    }
    EXPECT_GT(reports, 0);
}

}  // namespace
