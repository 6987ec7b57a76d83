// minisign's files read and written by velquin_trust, with the real minisign as the judge:
// its keys and signatures must be accepted here, ours by it, and a tampered file refused by
// both. Test thread only.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/Tool.h"
#include "support/Process.h"
#include "trust/Base64.h"
#include "trust/Minisign.h"

namespace velquin::trust {
namespace {

using test::ReadFile;
using test::RunTool;
using test::TempDir;
using test::ToolRun;
using test::WriteFile;

const std::string kMessage = "<Update><Setting><MainVersion>1.2.3</MainVersion></Setting></Update>\n";

std::optional<std::string> NoPassword() {
  ADD_FAILURE() << "asked for a password of a key that has none";
  return std::nullopt;
}

auto Password(std::string text) {
  return [text]() -> std::optional<std::string> { return text; };
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The index'th line of a file's text, without its line end.
std::string Line(const std::string& text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Changes one byte of the decoded bytes of a base64 line (XOR with mask), keeping it valid
// base64.
std::string ChangeByte(const std::string& line, size_t byte, uint8_t mask = 1) {
  auto bytes = DecodeBase64(line);
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return line;
  (*bytes)[byte] ^= mask;
  return EncodeBase64(bytes->data(), bytes->size());
}

std::string ToCrlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// One unencrypted key pair made by minisign for the whole suite, and a message it signed.
class MinisignFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    const ToolRun made = RunTool({"minisign", "-G", "-W", "-p", Path("key.pub"), "-s", Path("key.sec")});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    WriteFile(Path("message"), kMessage);
  }
  static void TearDownTestSuite() { dir.reset(); }

  static std::string Path(const std::string& name) { return dir->Path() + "/" + name; }

  // minisign signs the message with the suite's key; extra options such as -l or -t.
  static std::string MinisignSignature(const std::vector<std::string>& options) {
    std::vector<std::string> argv{"minisign", "-S", "-s", Path("key.sec"), "-m", Path("message"),
                                  "-x", Path("message.minisig")};
    argv.insert(argv.end(), options.begin(), options.end());
    const ToolRun run = RunTool(argv);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return ReadFile(Path("message.minisig"));
  }

  // minisign's verdict on a signature text over the message bytes, with a public key text.
  static bool MinisignAccepts(const std::string& publicText, const std::string& message,
                              const std::string& signatureText, std::string* output = nullptr) {
    WriteFile(Path("judge.pub"), publicText);
    WriteFile(Path("judge.msg"), message);
    WriteFile(Path("judge.msg.minisig"), signatureText);
    const ToolRun run = RunTool({"minisign", "-V", "-p", Path("judge.pub"), "-m", Path("judge.msg")});
    if (output != nullptr) *output = run.output;
    EXPECT_NE(run.exitCode, -1) << "minisign did not end: " << run.output;
    return run.exitCode == 0;
  }

  static PublicKey SuitePublicKey() {
    std::string why;
    const auto key = ParsePublicKey(ReadFile(Path("key.pub")), &why);
    EXPECT_TRUE(key.has_value()) << why;
    return key.value_or(PublicKey{});
  }

  static inline std::unique_ptr<TempDir> dir;
};

TEST_F(MinisignFiles, ReadsMinisignKeysAndVerifiesItsSignaturesOfEveryKind) {
  const std::string publicText = ReadFile(Path("key.pub"));
  const PublicKey publicKey = SuitePublicKey();
  // minisign names the key by its id in the comment line, as a number: a key whose id starts
  // with zero bits (one in sixteen) has fewer than 16 digits there.
  EXPECT_EQ(Line(publicText, 0), "untrusted comment: minisign public key " + KeyIdText(publicKey.id))
      << publicText;

  std::string why;
  const auto secret = ParseSecretKey(ReadFile(Path("key.sec")), NoPassword, &why);
  ASSERT_TRUE(secret.has_value()) << why;
  EXPECT_EQ(PublicOf(*secret).id, publicKey.id);
  EXPECT_EQ(PublicOf(*secret).key, publicKey.key);

  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string trusted;  // expected trusted comment; empty: minisign's default
  };
  const Case cases[] = {
      {"prehashed, default comment", {}, ""},
      {"legacy", {"-l"}, ""},
      {"trusted comment", {"-t", "release 1.2.3\tchannel: main"}, "release 1.2.3\tchannel: main"},
      {"legacy with trusted comment", {"-l", "-t", "old form"}, "old form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signature = MinisignSignature(c.options);
    EXPECT_TRUE(VerifySignature(publicKey, kMessage, signature, &why)) << why << "\n" << signature;
    const auto trusted = TrustedComment(signature);
    ASSERT_TRUE(trusted.has_value());
    if (!c.trusted.empty()) {
      EXPECT_EQ(*trusted, c.trusted);
    } else {
      EXPECT_EQ(trusted->rfind("timestamp:", 0), 0u) << *trusted;
      EXPECT_NE(trusted->find("\tfile:message"), std::string::npos) << *trusted;
    }
    // The same signature over other bytes fails.
    EXPECT_FALSE(VerifySignature(publicKey, kMessage + " ", signature, &why));
  }
}

TEST_F(MinisignFiles, MinisignAcceptsWhatSignWrites) {
  std::string why;
  const auto secret = ParseSecretKey(ReadFile(Path("key.sec")), NoPassword, &why);
  ASSERT_TRUE(secret.has_value()) << why;
  const std::string publicText = ReadFile(Path("key.pub"));
  const std::string messages[] = {"", kMessage, std::string(3 << 20, '\xA5')};
  for (const std::string& message : messages) {
    SCOPED_TRACE(message.size());
    const std::string trusted = DefaultTrustedComment("version.xml", 1800000000);
    EXPECT_EQ(trusted, "timestamp:1800000000\tfile:version.xml\thashed");
    const std::string signature = Sign(*secret, message, "signed by velquin", trusted);
    ASSERT_FALSE(signature.empty());
    std::string output;
    EXPECT_TRUE(MinisignAccepts(publicText, message, signature, &output)) << output << signature;
    EXPECT_NE(output.find("Trusted comment: " + trusted), std::string::npos) << output;
    EXPECT_TRUE(VerifySignature(SuitePublicKey(), message, signature, &why)) << why;
    // Prehashed: minisign's -H (only prehashed signatures) accepts it too.
    const ToolRun hashed =
        RunTool({"minisign", "-V", "-H", "-p", Path("judge.pub"), "-m", Path("judge.msg")});
    EXPECT_EQ(hashed.exitCode, 0) << hashed.output;
  }
  // A comment with a line break stays on its line and still verifies.
  const std::string broken = Sign(*secret, kMessage, "two\nlines", "a\r\nb");
  EXPECT_EQ(TrustedComment(broken), "a  b");
  EXPECT_TRUE(MinisignAccepts(publicText, kMessage, broken));
}

TEST_F(MinisignFiles, GeneratedUnencryptedKeysWorkWithMinisign) {
  std::string why;
  const auto files = GenerateKeyPair(std::nullopt, &why);
  ASSERT_TRUE(files.has_value()) << why;
  WriteFile(Path("ours.pub"), files->publicText);
  WriteFile(Path("ours.sec"), files->secretText);
  const ToolRun signedByMinisign = RunTool(
      {"minisign", "-S", "-s", Path("ours.sec"), "-m", Path("message"), "-x", Path("ours.minisig")});
  ASSERT_EQ(signedByMinisign.exitCode, 0) << signedByMinisign.output;
  const ToolRun verified = RunTool({"minisign", "-V", "-p", Path("ours.pub"), "-m", Path("message"),
                                    "-x", Path("ours.minisig")});
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  const auto publicKey = ParsePublicKey(files->publicText, &why);
  ASSERT_TRUE(publicKey.has_value()) << why;
  EXPECT_TRUE(VerifySignature(*publicKey, kMessage, ReadFile(Path("ours.minisig")), &why)) << why;
  // minisign recreates the same public key from our secret key.
  const ToolRun recreated = RunTool({"minisign", "-R", "-s", Path("ours.sec"), "-p", Path("again.pub")});
  ASSERT_EQ(recreated.exitCode, 0) << recreated.output;
  EXPECT_EQ(Line(ReadFile(Path("again.pub")), 1), Line(files->publicText, 1));

  // Two key pairs never share an id or a key.
  const auto other = GenerateKeyPair(std::nullopt, &why);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(Line(other->publicText, 1), Line(files->publicText, 1));
}

// Every case is also given to minisign: both must agree on each verdict.
TEST_F(MinisignFiles, TamperedMalformedAndForeignSignaturesAreRefusedAsMinisignRefusesThem) {
  const std::string publicText = ReadFile(Path("key.pub"));
  const PublicKey publicKey = SuitePublicKey();
  const std::string good = MinisignSignature({"-t", "release 7"});
  const std::string legacy = MinisignSignature({"-l", "-t", "release 7"});
  const std::string sigLine = Line(good, 1);
  const std::string globalLine = Line(good, 3);

  // A second key, and one that claims the first key's id.
  ASSERT_EQ(RunTool({"minisign", "-G", "-W", "-p", Path("other.pub"), "-s", Path("other.sec")}).exitCode, 0);
  const std::string otherPublic = ReadFile(Path("other.pub"));
  auto otherBytes = DecodeBase64(Line(otherPublic, 1)).value();
  std::copy(publicKey.id.begin(), publicKey.id.end(), otherBytes.begin() + 2);
  const std::string impostorPublic =
      "untrusted comment: same id, other key\n" + EncodeBase64(otherBytes.data(), otherBytes.size()) + "\n";

  auto lines = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += part + "\n";
    return text;
  };
  std::string flippedMessage = kMessage;
  flippedMessage[10] ^= 0x20;

  struct Case {
    const char* name;
    std::string publicText;
    std::string message;
    std::string signature;
    const char* why;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"good", publicText, kMessage, good, ""},
      {"legacy good", publicText, kMessage, legacy, ""},
      {"CRLF line ends", publicText, kMessage, ToCrlf(good), ""},
      {"no final line end", publicText, kMessage, good.substr(0, good.size() - 1), ""},
      {"untrusted comment edited", publicText, kMessage, Replace(good, "untrusted comment: ", "untrusted comment: hello "), ""},
      {"a line after the signature", publicText, kMessage, good + "more\n", ""},
      {"one byte of the message", publicText, flippedMessage, good, "signature does not verify"},
      {"one byte of a legacy signed message", publicText, flippedMessage, legacy, "signature does not verify"},
      {"message cut short", publicText, kMessage.substr(0, kMessage.size() - 1), good, "signature does not verify"},
      {"another key", otherPublic, kMessage, good, "key id mismatch"},
      {"another key with the same id", impostorPublic, kMessage, good, "signature does not verify"},
      {"signature bit flipped", publicText, kMessage, Replace(good, sigLine, ChangeByte(sigLine, 40)), "signature does not verify"},
      {"key id in the signature changed", publicText, kMessage, Replace(good, sigLine, ChangeByte(sigLine, 3)), "key id mismatch"},
      {"prehashed marked legacy", publicText, kMessage, Replace(good, sigLine, ChangeByte(sigLine, 1, 'D' ^ 'd')), "signature does not verify"},
      {"global signature changed", publicText, kMessage, Replace(good, globalLine, ChangeByte(globalLine, 0)), "global signature"},
      {"trusted comment edited", publicText, kMessage, Replace(good, "release 7", "release 8"), "global signature"},
      {"trusted comment lengthened", publicText, kMessage, Replace(good, "release 7", "release 7 "), "global signature"},
      {"truncated to three lines", publicText, kMessage, lines({Line(good, 0), Line(good, 1), Line(good, 2)}), "malformed"},
      {"global signature cut", publicText, kMessage, Replace(good, globalLine, globalLine.substr(0, 40)), "malformed"},
      {"empty", publicText, kMessage, "", "malformed"},
      {"garbage", publicText, kMessage, std::string("\x00\xff garbage\n\n\n\n", 14), "malformed"},
      {"no untrusted comment prefix", publicText, kMessage, Replace(good, "untrusted comment: ", "comment: "), "malformed"},
      {"trusted comment prefix without blank", publicText, kMessage, Replace(good, "trusted comment: ", "trusted comment:"), "malformed"},
      {"blank inside base64", publicText, kMessage, Replace(good, sigLine, sigLine.substr(0, 8) + " " + sigLine.substr(9)), "malformed"},
      {"padding removed", publicText, kMessage, Replace(good, globalLine, globalLine.substr(0, globalLine.size() - 2)), "malformed"},
      {"two carriage returns", publicText, kMessage, Replace(good, sigLine + "\n", sigLine + "\r\r\n"), "malformed"},
      {"unknown algorithm", publicText, kMessage, Replace(good, sigLine, ChangeByte(sigLine, 0, 0x01)), "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const auto key = ParsePublicKey(c.publicText, &why);
    ASSERT_TRUE(key.has_value()) << why;
    const bool ours = VerifySignature(*key, c.message, c.signature, &why);
    const bool expected = std::string(c.why).empty();
    EXPECT_EQ(ours, expected) << why;
    if (!expected) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    std::string output;
    EXPECT_EQ(MinisignAccepts(c.publicText, c.message, c.signature, &output), expected) << output;
    EXPECT_EQ(TrustedComment(c.signature).has_value(), std::string(c.why) != "malformed");
  }
}

// Key files as editors leave them verify minisign's signature here; where minisign itself
// reads the file (a byte-order mark, blank lines at the end, a second key after the first), it
// verifies with the same key, and a second key in the file is never the one used.
TEST_F(MinisignFiles, AKeyFileAsEditorsLeaveItVerifiesAsMinisignVerifies) {
  const std::string key = ReadFile(Path("key.pub"));
  const std::string other = Line(key, 0) + "\n" + ChangeByte(Line(key, 1), 2) + "\n";
  const std::string signature = MinisignSignature({});
  const struct {
    const char* name;
    std::string text;
    bool minisignReadsIt;
  } cases[] = {
      {"as minisign wrote it", key, true},
      {"a byte-order mark", "\xEF\xBB\xBF" + key, true},
      {"blank lines at the end", key + "\n\n\n", true},
      {"a second key after it", key + other, true},
      {"blanks at the ends of the lines", Line(key, 0) + "  \n" + Line(key, 1) + " \t\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const auto parsed = ParsePublicKey(c.text, &why);
    ASSERT_TRUE(parsed.has_value()) << why;
    EXPECT_TRUE(VerifySignature(*parsed, kMessage, signature, &why)) << why;
    std::string output;
    EXPECT_EQ(MinisignAccepts(c.text, kMessage, signature, &output), c.minisignReadsIt) << output;
  }
  // The other key first: the signature is not its, here as with minisign.
  std::string why;
  const auto first = ParsePublicKey(other + key, &why);
  ASSERT_TRUE(first.has_value()) << why;
  EXPECT_FALSE(VerifySignature(*first, kMessage, signature, &why));
  EXPECT_FALSE(MinisignAccepts(other + key, kMessage, signature));
}

TEST(MinisignPublicKey, AcceptsMinisignsLayoutAndRefusesOthers) {
  const std::string body = "RWRoAH0vBkv0R2F5DZib7CQguUmErz73RNcRTCVyT6sIHOTAZar1srFT";
  const std::string comment = "untrusted comment: minisign public key 47F44B062F7D0068";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"LF", comment + "\n" + body + "\n", true},
      {"CRLF", comment + "\r\n" + body + "\r\n", true},
      {"no final line end", comment + "\n" + body, true},
      {"a line after the key", comment + "\n" + body + "\nmore\n", true},
      {"empty", "", false},
      {"key line only", body + "\n", false},
      {"comment only", comment + "\n", false},
      // What editors leave: a byte-order mark, blanks at the ends of lines, blank lines after
      // the key. minisign takes the mark and the blank lines; the blanks are taken here too.
      {"byte-order mark", "\xEF\xBB\xBF" + comment + "\n" + body + "\n", true},
      {"blank at the end of the key", comment + "\n" + body + " \n", true},
      {"tab and blanks at the ends of both lines", comment + "\t \n" + body + " \t\n", true},
      {"blank lines at the end", comment + "\n" + body + "\n\n \n\n", true},
      {"all of them with CRLF", "\xEF\xBB\xBF" + comment + " \r\n" + body + " \r\n\r\n", true},
      {"a byte-order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF" + comment + "\n" + body + "\n", false},
      {"a byte-order mark before the key line", comment + "\n\xEF\xBB\xBF" + body + "\n", false},
      {"blank before the key", comment + "\n " + body + "\n", false},
      {"blank line between comment and key", comment + "\n\n" + body + "\n", false},
      {"blank inside the key", comment + "\n" + body.substr(0, 20) + " " + body.substr(20) + "\n", false},
      {"key cut", comment + "\n" + body.substr(0, 52) + "\n", false},
      {"key too long", comment + "\n" + body + "AAAA\n", false},
      {"not base64", comment + "\n" + std::string(56, '*') + "\n", false},
      {"other algorithm", comment + "\n" + "RWX" + body.substr(3) + "\n", false},
      {"NUL in the key", comment + "\n" + body.substr(0, 10) + std::string(1, '\0') + body.substr(11) + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const auto key = ParsePublicKey(c.text, &why);
    EXPECT_EQ(key.has_value(), c.ok) << why;
    if (key) {
      EXPECT_EQ(KeyIdText(key->id), "47F44B062F7D0068");
      // Leading zeros go, as in minisign's own comment line.
      KeyId small = key->id;
      small[7] = 0;
      small[6] = 0x0A;
      EXPECT_EQ(KeyIdText(small), "A4B062F7D0068");
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

// minisign writes an unencrypted key with a checksum of zeros; GenerateKeyPair writes the real
// one. Damage is caught either way: by the checksum, or by the public half no longer matching.
TEST_F(MinisignFiles, DamagedSecretKeysAreRefused) {
  std::string why;
  const auto ours = GenerateKeyPair(std::nullopt, &why);
  ASSERT_TRUE(ours.has_value()) << why;
  const std::string theirs = ReadFile(Path("key.sec"));
  auto damaged = [](const std::string& text, size_t byte, uint8_t mask = 1) {
    return Line(text, 0) + "\n" + ChangeByte(Line(text, 1), byte, mask) + "\n";
  };
  // Byte offsets in the decoded key: 0 algorithm, 2 kdf, 4 checksum algorithm, 54 key id,
  // 62 seed, 94 public half, 126 checksum.
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"checksum damaged", damaged(ours->secretText, 157), "checksum"},
      {"seed damaged", damaged(ours->secretText, 70), "checksum"},
      {"key id damaged", damaged(ours->secretText, 54), "checksum"},
      {"minisign's zero checksum damaged", damaged(theirs, 140), "checksum"},
      {"minisign's seed damaged", damaged(theirs, 70), "public half"},
      {"minisign's public half damaged", damaged(theirs, 100), "public half"},
      {"other algorithm", damaged(theirs, 0, 0x01), "not an Ed25519"},
      {"unknown kdf", damaged(theirs, 2), "unknown key encryption"},
      {"unknown checksum", damaged(theirs, 4), "checksum algorithm"},
      {"public key file", ReadFile(Path("key.pub")), "not a secret key"},
      {"truncated", Line(theirs, 0) + "\n" + Line(theirs, 1).substr(0, 100) + "\n", "not a secret key"},
      {"no comment line", Line(theirs, 1) + "\n", "not a secret key"},
      {"empty", "", "not a secret key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseSecretKey(c.text, NoPassword, &why).has_value());
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  for (const std::string& text : {theirs, ours->secretText}) {
    const std::string crlf = Line(text, 0) + "\r\n" + Line(text, 1) + "\r\n";
    EXPECT_TRUE(ParseSecretKey(crlf, NoPassword, &why).has_value()) << why;
  }
}

// Deriving minisign's key from a password takes 1 GiB and seconds, so the encrypted cases
// share one test: minisign's encrypted key read here, and ours read by minisign.
TEST_F(MinisignFiles, EncryptedKeysRoundTripWithMinisign) {
  const std::string password = "correct horse battery staple";
  WriteFile(Path("password"), password + "\n" + password + "\n");
  const ToolRun made = RunTool({"minisign", "-G", "-p", Path("locked.pub"), "-s", Path("locked.sec")},
                               {}, Path("password"));
  ASSERT_EQ(made.exitCode, 0) << made.output;

  std::string why;
  int asked = 0;
  const auto secret = ParseSecretKey(ReadFile(Path("locked.sec")), [&]() -> std::optional<std::string> {
    ++asked;
    return password;
  }, &why);
  ASSERT_TRUE(secret.has_value()) << why;
  EXPECT_EQ(asked, 1);
  const std::string signature = Sign(*secret, kMessage, "c", "t");
  EXPECT_TRUE(MinisignAccepts(ReadFile(Path("locked.pub")), kMessage, signature));

  EXPECT_FALSE(ParseSecretKey(ReadFile(Path("locked.sec")), Password("wrong"), &why).has_value());
  EXPECT_NE(why.find("wrong password"), std::string::npos) << why;
  EXPECT_FALSE(ParseSecretKey(ReadFile(Path("locked.sec")),
                              []() -> std::optional<std::string> { return std::nullopt; }, &why)
                   .has_value());
  EXPECT_NE(why.find("no password"), std::string::npos) << why;

  const auto files = GenerateKeyPair(password, &why);
  ASSERT_TRUE(files.has_value()) << why;
  WriteFile(Path("ours-locked.pub"), files->publicText);
  WriteFile(Path("ours-locked.sec"), files->secretText);
  const ToolRun signedByMinisign =
      RunTool({"minisign", "-S", "-s", Path("ours-locked.sec"), "-m", Path("message"), "-x",
               Path("ours-locked.minisig")},
              {}, Path("password"));
  ASSERT_EQ(signedByMinisign.exitCode, 0) << signedByMinisign.output;
  const ToolRun verified = RunTool({"minisign", "-V", "-p", Path("ours-locked.pub"), "-m",
                                    Path("message"), "-x", Path("ours-locked.minisig")});
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  const auto publicKey = ParsePublicKey(files->publicText, &why);
  ASSERT_TRUE(publicKey.has_value()) << why;
  EXPECT_TRUE(VerifySignature(*publicKey, kMessage, ReadFile(Path("ours-locked.minisig")), &why)) << why;
  // minisign refuses our key with another password, as we refuse its.
  WriteFile(Path("bad-password"), "wrong\n");
  const ToolRun refused = RunTool({"minisign", "-S", "-s", Path("ours-locked.sec"), "-m",
                                   Path("message"), "-x", Path("refused.minisig")},
                                  {}, Path("bad-password"));
  EXPECT_NE(refused.exitCode, 0) << refused.output;
}

TEST(Base64, OnlyTheCanonicalEncodingDecodes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YR==", std::nullopt},   // stray bits under the padding
      {"YWI", std::nullopt},    // padding missing
      {"YQ=", std::nullopt},
      {"Y===", std::nullopt},
      {"=YWJ", std::nullopt},
      {"YW=j", std::nullopt},
      {" YWJj", std::nullopt},  // OpenSSL's decoder would skip the blank
      {"YWJj\n", std::nullopt},
      {"YW-j", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto bytes = DecodeBase64(text);
    ASSERT_EQ(bytes.has_value(), expected.has_value());
    if (bytes) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *expected);
    }
  }
}

}  // namespace
}  // namespace velquin::trust
