/*
 * Checks the stages an update goes through: ordering version strings, verifying a minisign
 * signature, surveying and unpacking an archive, and swapping the installed tree. The signature
 * tests pass signature and key text through one helper and compare the error it displays, so they
 * pin down which check refused the input as well as the refusal. The unpack tests build archives
 * with tar or Python, give each unpack a new staging folder, and look at what is left on disk.
 * Files are made under root_, which the shared fixture prepares before each test.
 */
#include "tests/updater/fixture.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

#include <gmock/gmock.h>

#include <openssl/evp.h>

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::sh;
using testing::UpdaterFixture;
using testing::write_file;
using test_support::must;

// The answer is a plain bool, so false stands for an older version, an equal one, and text on
// either side that does not parse as a version. An updater calling this therefore stays put when
// it cannot read a version.
TEST(Version, OnlyHigherPrecedenceIsNewer) {
    struct Case {
        const char* offered;
        const char* current;
        bool newer;
    };
    // Semantic versioning decides the rows. Numbers compare as numbers, so 0.10.0 beats 0.9.9 and
    // alpha.10 beats alpha.9. Build metadata after + does not count. A pre-release ranks below its
    // release, a longer pre-release above its own prefix, and a word above a number. The last rows
    // do not parse: a leading v, two parts only, the leading zero in 07, nothing after the hyphen.
    const Case cases[] = {
        {"0.7.19", "0.7.18", true},   {"0.7.18", "0.7.18", false},  {"0.7.17", "0.7.18", false},
        {"0.10.0", "0.9.9", true},    {"1.0.0", "0.99.99", true},   {"0.7.18+build.2", "0.7.18", false},
        {"0.7.19-beta.1", "0.7.18", true}, {"0.7.18-beta.1", "0.7.18", false}, {"0.7.18", "0.7.18-rc.1", true},
        {"1.0.0-alpha.10", "1.0.0-alpha.9", true}, {"1.0.0-beta", "1.0.0-alpha.1", true},
        {"1.0.0-alpha.1", "1.0.0-alpha", true}, {"1.0.0-alpha", "1.0.0-1", true},
        {"v0.7.19", "0.7.18", false}, {"0.7", "0.7.18", false}, {"0.07.19", "0.7.18", false},
        {"0.7.19-", "0.7.18", false}, {"", "0.7.18", false}, {"0.7.19", "garbage", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer(c.offered, c.current), c.newer) << c.offered << " vs " << c.current;
}

class MinisignTest : public UpdaterFixture {
protected:
    // The base SetUp has to run first, because root_ is needed to place the file. The content is
    // 100,007 bytes long, so hashing has to cover far more than a few blocks.
    void SetUp() override {
        UpdaterFixture::SetUp();
        file_ = root_ / "archive.bin";
        write_file(file_, std::string(100'000, 'a') + "release");
    }
    // Starts from text, as an updater would receive it, so a test can alter a signature or key
    // before parsing. Parsing errors and verification errors come back through the same Status.
    Status verify(const std::string& signature_text, const std::string& key_text) {
        auto signature = TRY(Signature::parse(signature_text));
        auto key = TRY(PublicKey::parse(key_text));
        return verify_file(file_, signature, key);
    }
    // Turns success into a text that matches none of the expected errors, so an input accepted by
    // mistake fails the substring check and shows as "(verified)".
    std::string error_of(const Status& status) { return status.ok() ? "(verified)" : status.error().display(); }
    fs::path file_;
};

TEST_F(MinisignTest, BothSignatureFormsVerify) {
    auto prehashed = sign(file_, key_);
    // The third argument asks for the legacy form, which signs the file's bytes directly; the
    // prehashed form signs their BLAKE2b-512 digest. Both have to stay accepted.
    auto legacy = sign(file_, key_, true);
    EXPECT_TRUE(must(Signature::parse(prehashed)).prehashed);
    EXPECT_FALSE(must(Signature::parse(legacy)).prehashed);
    EXPECT_TRUE(verify(prehashed, public_key(key_)).ok()) << error_of(verify(prehashed, public_key(key_)));
    EXPECT_TRUE(verify(legacy, public_key(key_)).ok()) << error_of(verify(legacy, public_key(key_)));
    EXPECT_EQ(must(Signature::parse(prehashed)).trusted_comment, "tolvarin 0.7.19 " + platform_key());
}

TEST_F(MinisignTest, TamperingAndOtherKeysAreRefused) {
    auto prehashed = sign(file_, key_);
    auto legacy = sign(file_, key_, true);
    // A second key pair, whose id and key bytes both differ from those of key_.
    auto other = make_key("other");

    // The same key with another key id in its file; another key given this key's id.
    auto key_raw = [](const std::string& text) {
        // Skips the comment line and keeps the base64 line without its line break, since the break
        // would otherwise count towards the length handed to the decoder.
        auto line = text.substr(text.find('\n') + 1);
        line = line.substr(0, line.find('\n'));
        // A public key is 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key. That is
        // 56 base64 characters without padding, so the decoder, which writes 3 bytes for every 4
        // characters, fills the buffer exactly.
        std::string raw(42, '\0');
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()), reinterpret_cast<const unsigned char*>(line.data()),
                        static_cast<int>(line.size()));
        return raw;
    };
    auto key_text = [](const std::string& raw) {
        // 42 bytes encode to 56 characters and EVP_EncodeBlock adds a terminating zero, so 57 of
        // the 60 bytes are used. The returned n leaves the zero out, and substr cuts the text
        // there.
        std::string encoded(60, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
        return "untrusted comment: minisign public key\n" + encoded.substr(0, static_cast<std::size_t>(n)) + "\n";
    };
    auto ours = key_raw(public_key(key_));
    auto theirs = key_raw(public_key(other));
    auto wrong_id = ours;
    // Byte 2 is the first byte of the key id. XOR with a value other than zero always changes it,
    // while the key bytes stay correct.
    wrong_id[2] ^= 0x5a;
    auto borrowed_id = theirs;
    // Copies bytes 2 to 9, the key id, so this key passes the id comparison and only the signature
    // check itself can refuse it.
    std::copy(ours.begin() + 2, ours.begin() + 10, borrowed_id.begin() + 2);

    auto with_comment = [](std::string sig, const std::string& comment) {
        // The search text is 18 characters long, so start lands on the first character of the
        // comment. Its leading line break matters: without it the search would already match
        // inside "untrusted comment: " on the first line.
        auto start = sig.find("\ntrusted comment: ") + 18;
        auto end = sig.find('\n', start);
        return sig.replace(start, end - start, comment);
    };

    struct Case {
        const char* label;
        std::string signature;
        std::string key;
        const char* error;
    };
    // The expected errors fix the order of the checks. The key id is compared first, so a
    // different id is reported as another key even when the key bytes are right. A matching id
    // with the wrong key bytes fails on the file's signature. The comment has a signature of its
    // own, so changing it is noticed although the file and its signature are untouched.
    const Case cases[] = {
        {"another key", prehashed, public_key(other), "signed with another key"},
        {"a wrong key id", prehashed, key_text(wrong_id), "signed with another key"},
        {"another key under our id", prehashed, key_text(borrowed_id), "signature does not match"},
        {"another key under our id, legacy", legacy, key_text(borrowed_id), "signature does not match"},
        {"a changed trusted comment", with_comment(prehashed, "tolvarin 9.9.9"), public_key(key_),
         "trusted comment does not match"},
        {"a changed trusted comment, legacy", with_comment(legacy, "x"), public_key(key_), "trusted comment does not match"},
    };
    for (const auto& c : cases) EXPECT_THAT(error_of(verify(c.signature, c.key)), HasSubstr(c.error)) << c.label;

    // One byte more in the archive.
    std::ofstream(file_, std::ios::app) << "!";
    // The stream above is a temporary, closed at the end of its statement, so the extra byte is on
    // disk before this check. The append comes last because the cases before it need the file as
    // it was signed.
    EXPECT_THAT(error_of(verify(prehashed, public_key(key_))), HasSubstr("signature does not match"));
    EXPECT_THAT(error_of(verify(legacy, public_key(key_))), HasSubstr("signature does not match"));
}

TEST_F(MinisignTest, MalformedInputIsAnError) {
    EXPECT_FALSE(Signature::parse("").ok());
    EXPECT_FALSE(Signature::parse("untrusted comment: x\nnot base64\ntrusted comment: y\nAAAA\n").ok());
    // Four base64 characters with one padding sign hold 2 bytes, far short of the 42 a key needs,
    // so the length has to be checked after decoding.
    EXPECT_FALSE(PublicKey::parse("untrusted comment: x\nRWQ=\n").ok());
    EXPECT_FALSE(PublicKey::parse("").ok());
}

TEST_F(MinisignTest, Blake2bMatchesTheReferenceTool) {
    sh("{ b2sum -l 512 " + file_.string() + " > " + (root_ / "b2").string() + "; }");
    // 512 bits are 64 bytes, or 128 hex digits. The cut drops the file name that b2sum prints
    // after them.
    auto expected = read_file(root_ / "b2").substr(0, 128);
    auto digest = must(blake2b512_file(file_));
    std::string hex;
    for (auto byte : digest) {
        static const char digits[] = "0123456789abcdef";
        // High half first, as b2sum prints it: the byte 0xa7 becomes "a7".
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    EXPECT_EQ(hex, expected);
}

class UnpackTest : public UpdaterFixture {
protected:
    // Gives a new empty folder on each call, so what one archive leaves behind cannot be mistaken
    // for the output of the next. The counter is also used to number archives in some tests, so
    // folder numbers may have gaps.
    fs::path staging() {
        auto dir = root_ / ("staging-" + std::to_string(++count_));
        fs::create_directories(dir);
        return dir;
    }
    int count_ = 0;
};

TEST_F(UnpackTest, ARealReleaseUnpacksWithItsExecutableBits) {
    auto dir = staging();
    must(unpack_archive(make_release("0.7.19"), dir));
    EXPECT_EQ(read_file(dir / "VERSION"), "0.7.19");
    EXPECT_EQ(read_file(dir / "share" / "notes.txt"), "new");
    EXPECT_EQ(::access((dir / "bin" / "tolvarin").c_str(), X_OK), 0);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "share" / "notes.txt").c_str(), &info), 0);
    // Looks at the execute bits of owner, group and others together. A plain file must come out
    // with none of them, which shows that the bits are taken from the archive and not set on
    // everything.
    EXPECT_EQ(info.st_mode & 0111, 0u);
}

TEST_F(UnpackTest, UnsafeEntriesRefuseTheArchive) {
    struct Case {
        const char* label;
        const char* entries;
        const char* error;
    };
    const Case cases[] = {
        {"parent path", "add('../evil')\n", "unsafe path"},
        {"parent inside", "add('bin/../../evil')\n", "unsafe path"},
        {"absolute path", "add('/tmp/evil')\n", "unsafe path"},
        {"symbolic link", "add('bin/link', tarfile.SYMTYPE, link='/etc/passwd')\n", "not a file or folder"},
        {"hard link", "add('bin/hard', tarfile.LNKTYPE, link='VERSION')\n", "link"},
        {"device", "add('dev', tarfile.CHRTYPE)\n", "not a file or folder"},
        {"fifo", "add('pipe', tarfile.FIFOTYPE)\n", "not a file or folder"},
    };
    // Every archive holds one kind of entry to be refused, and the expected text names the reason,
    // so a refusal for some unrelated cause does not pass.
    for (const auto& c : cases) {
        auto archive = make_python_archive(std::string("unsafe-") + std::to_string(++count_) + ".tar.gz", c.entries);
        auto unpacked = unpack_archive(archive, staging());
        ASSERT_FALSE(unpacked.ok()) << c.label;
        EXPECT_THAT(unpacked.error().display(), HasSubstr(c.error)) << c.label;
    }
    EXPECT_FALSE(fs::exists(root_.parent_path() / "evil"));
}

TEST_F(UnpackTest, AnArchiveWithoutTheProgramIsRefused) {
    auto dir = root_ / "partial";
    // Only the version marker goes in, so the archive is well formed and the refusal has to come
    // from the absent program.
    write_file(dir / "VERSION", "0.7.19");
    sh("tar -czf " + (root_ / "partial.tar.gz").string() + " -C " + dir.string() + " .");
    auto unpacked = unpack_archive(root_ / "partial.tar.gz", staging());
    ASSERT_FALSE(unpacked.ok());
    EXPECT_THAT(unpacked.error().display(), HasSubstr("bin/tolvarin"));
    write_file(root_ / "junk.tar.gz", "not an archive");
    EXPECT_FALSE(unpack_archive(root_ / "junk.tar.gz", staging()).ok());
}

// Entries made by GNU tar whose declared sizes break the limit: refused before a byte of them is
// written, by the survey (which writes nothing at all) and by the unpack alike.
TEST_F(UnpackTest, DeclaredSizesCountAgainstTheLimitBeforeWriting) {
    // Builds a tree that is valid apart from the extra files, then packs it. The program is 10
    // bytes and VERSION is 6, which the sums below depend on.
    auto release = [&](const std::string& name, const std::string& make_files, const std::string& tar_options) {
        auto dir = root_ / name;
        write_file(dir / "bin" / "tolvarin", "#!/bin/sh\n", true);
        write_file(dir / "VERSION", "0.7.19");
        sh("cd " + dir.string() + " && { " + make_files + "; }");
        auto archive = root_ / (name + ".tar.gz");
        sh("tar " + tar_options + " -czf " + archive.string() + " -C " + dir.string() + " .");
        return archive;
    };
    constexpr std::uint64_t kLimit = 2 << 20;
    struct Case {
        const char* label;
        fs::path archive;
        std::uint64_t limit;
        const char* error;
    };
    // The limit is 2 MiB, or 2,097,152 bytes. The single entry of 3 MiB is over it alone. In the
    // last row the two files of 1 MiB reach exactly the limit, and the 16 bytes of program and
    // marker carry the total to 2,097,168, so only a running sum over all entries can refuse it.
    const Case cases[] = {
        // 5 GiB that are nearly all hole: tiny to carry, and its size is what it claims.
        {"a sparse entry (GNU format)", release("sparse-gnu", "truncate -s 5G share.bin && printf x >> share.bin", "-S"),
         kMaxUnpackBytes, "the archive holds a sparse entry: ./share.bin"},
        {"a sparse entry (POSIX format)",
         release("sparse-posix", "truncate -s 5G share.bin && printf x >> share.bin", "-S --format=posix"),
         kMaxUnpackBytes, "the archive holds a sparse entry: ./share.bin"},
        {"one entry of zeros above the limit", release("zeros", "head -c 3145728 /dev/zero > zeros.bin", ""), kLimit,
         "the archive unpacks to more than allowed"},
        {"entries whose sum is above the limit",
         release("sum", "head -c 1048576 /dev/zero > a.bin && head -c 1048576 /dev/zero > b.bin", ""), kLimit,
         "the archive unpacks to more than allowed"},
    };
    for (const auto& c : cases) {
        auto survey = survey_archive(c.archive, c.limit);
        ASSERT_FALSE(survey.ok()) << c.label;
        EXPECT_EQ(survey.error().display(), c.error) << c.label;

        auto dir = staging();
        auto unpacked = unpack_archive(c.archive, dir, c.limit);
        ASSERT_FALSE(unpacked.ok()) << c.label;
        EXPECT_EQ(unpacked.error().display(), c.error) << c.label;
        // Adds up logical file sizes, in which a hole counts in full. A sparse file of 5 GiB would
        // show here even if it took hardly any disk space.
        std::uint64_t written = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file()) written += entry.file_size();
        }
        EXPECT_LE(written, kLimit) << c.label << ": the refused entry was written";
    }

    // Under the limit the same archives are fine, and the survey tells the version and the size.
    auto fits = release("fits", "head -c 1048576 /dev/zero > a.bin", "");
    auto survey = must(survey_archive(fits, kLimit));
    EXPECT_EQ(survey.version, "0.7.19");
    // 1,048,576 bytes of a.bin, 6 of VERSION and 10 of the program make 1,048,592. Folders add
    // nothing.
    EXPECT_EQ(survey.declared_bytes, (1u << 20) + 6 + 10);
    must(unpack_archive(fits, staging(), kLimit));
}

TEST_F(UnpackTest, TheSurveyReadsTheVersionMarker) {
    struct Case {
        const char* label;
        std::string marker;
        bool program;
        const char* version;
        const char* error;
    };
    // Each row sets either a version or an error, and a null error selects the success branch
    // below. The long marker consists of digits only, so it is refused for not having the form of
    // a version. The last row has a good marker, which leaves the program as the only cause.
    const Case cases[] = {
        {"plain", "0.7.19", true, "0.7.19", nullptr},
        {"a trailing line break", "0.7.19\n", true, "0.7.19", nullptr},
        {"a marker of a kilobyte", std::string(1024, '1'), true, nullptr, "the archive's VERSION is not a version"},
        {"no program", "0.7.19", false, nullptr, "the archive holds no runnable bin/tolvarin"},
    };
    for (const auto& c : cases) {
        auto dir = root_ / ("survey-" + std::to_string(++count_));
        write_file(dir / "VERSION", c.marker);
        if (c.program) write_file(dir / "bin" / "tolvarin", "#!/bin/sh\n", true);
        auto archive = root_ / ("survey-" + std::to_string(count_) + ".tar.gz");
        sh("tar -czf " + archive.string() + " -C " + dir.string() + " .");
        auto survey = survey_archive(archive);
        if (c.error) {
            ASSERT_FALSE(survey.ok()) << c.label;
            EXPECT_EQ(survey.error().display(), c.error) << c.label;
        } else {
            ASSERT_TRUE(survey.ok()) << c.label << ": " << survey.error().display();
            EXPECT_EQ(survey->version, c.version) << c.label;
        }
    }
}

TEST_F(UnpackTest, TheInstalledTreeIsFoundAroundTheProgram) {
    EXPECT_EQ(must(installed_tree(tree_ / "bin" / "tolvarin")), tree_);
    // A program that does not sit in a bin folder, as in a build directory, has no installed tree
    // around it, and swapping there would replace the wrong folder.
    auto build = installed_tree(root_ / "build" / "src" / "lib" / "tolvarin");
    ASSERT_FALSE(build.ok());
    EXPECT_THAT(build.error().display(), HasSubstr("not running from an installed release"));
    // The bin folder and an executable program are present here, but nothing else of a release is,
    // so the path alone does not make an installed tree.
    write_file(root_ / "bare" / "bin" / "tolvarin", "x", true);
    EXPECT_FALSE(installed_tree(root_ / "bare" / "bin" / "tolvarin").ok());
}

TEST_F(UnpackTest, SwappingReplacesTheTree) {
    auto dir = staging();
    must(unpack_archive(make_release("0.7.19"), dir));
    must(swap_tree(dir, tree_));
    EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.19");
    // old.txt belongs to the tree from before the swap. It has to vanish, since the new tree takes
    // the old one's place and is not merged into it.
    EXPECT_FALSE(fs::exists(tree_ / "share" / "old.txt"));
    EXPECT_TRUE(leftovers().empty());
    // A staging folder that is gone leaves the installed tree where it was.
    EXPECT_FALSE(swap_tree(root_ / "missing", tree_).ok());
    EXPECT_EQ(read_file(tree_ / "VERSION"), "0.7.19");
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace tolvarin::updater
