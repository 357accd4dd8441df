#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "proxy/tls/OpenSSL.h"
#include "proxy/tls/OpenSSLError.h"
#include "proxy/tls/SSLCertificateGeneratorError.h"
#include "proxy/tls/SSLContextFactoryError.h"
#include "tests/support/TestSupport.h"
#include "tests/tls/TlsTestSupport.h"

namespace pemtrox {
namespace {

using namespace crypto;
using test::passPhrase;

using test::slurp;

TEST(SSLCAGenerator, SavesAVerifiableRootWithPrivateFilesAndLoadsItBack) {
    test::TempDir dir;
    mode_t old = ::umask(022);
    auto ca = SSLCAGenerator::make(dir.path() / "a" / "b");
    ca->setDeviceName("bench-host");
    ca->generate();
    ca->save(passPhrase);
    ::umask(old);
    X509* cert = ca->certificate();
    EXPECT_EQ(X509_get_version(cert), 2);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(*OpenSSL::nameText(X509_get_subject_name(cert)),
              "CN=Pemtrox Proxy CA (" + SSLCAGenerator::dateText(std::time(nullptr)) +
                  ", bench-host), OU=https:\\/\\/www.qv58.com\\/pemtrox\\/help, O=QV58 Ltd, L=Wellington, "
                  "ST=Wellington, C=NZ");
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
    EXPECT_EQ(days * 86400 + seconds, 31449600);
    EXPECT_EQ(test::extensionNids(cert),
              (std::vector<int>{NID_subject_key_identifier, NID_basic_constraints, NID_key_usage}));
    EXPECT_EQ(ASN1_STRING_type(X509_get0_serialNumber(cert)), V_ASN1_INTEGER);

    struct stat st {};
    for (auto path : {dir.path() / "a", dir.path() / "a" / "b", ca->caFile(), ca->caCertificateFile()}) {
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << path;
    }
    EXPECT_EQ(slurp(ca->caFile()).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(slurp(ca->caCertificateFile()).find("PRIVATE KEY"), std::string::npos);
    std::string cafile = ca->caCertificateFile();
    EXPECT_NE(test::openssl("verify -CAfile " + cafile + " " + cafile).find(": OK"), std::string::npos);

    auto again = SSLCAGenerator::make(ca->baseURL());
    EXPECT_FALSE(again->loadOrBuild(passPhrase).built);
    EXPECT_EQ(X509_cmp(again->certificate(), cert), 0);
    EXPECT_EQ(EVP_PKEY_eq(again->key(), ca->key()), 1);
}

TEST(SSLCAGenerator, LoadRebuildsWhenTheFilesAreMissingDamagedMismatchedOrExpired) {
    struct Case {
        const char* name;
        std::function<void(SSLCAGenerator&)> spoil;
        const char* warning; // of a file that could not be loaded; "" for a missing file, which
                             // is rebuilt without a word
    } cases[] = {
        {"both gone",
         [](SSLCAGenerator& ca) {
             std::filesystem::remove(ca.caFile());
             std::filesystem::remove(ca.caCertificateFile());
         },
         ""},
        {"missing", [](SSLCAGenerator& ca) { std::filesystem::remove(ca.caFile()); }, ""},
        {"cert deleted", [](SSLCAGenerator& ca) { std::filesystem::remove(ca.caCertificateFile()); }, ""},
        {"other pass phrase",
         [](SSLCAGenerator& ca) {
             ca.writePEM(ca.caFile(), "other phrase", PEMContents::keyAndCertificates);
         },
         "Read private key PEM failed: "},
        {"no certificate",
         [](SSLCAGenerator& ca) { ca.writePEM(ca.caFile(), passPhrase, PEMContents::keyOnly); },
         "Read certificate PEM failed: "},
        {"other certificate",
         [](SSLCAGenerator& ca) {
             test::writeCertificate(test::sharedCA().certificate(), ca.caCertificateFile());
         },
         "ca-cert.pem does not hold the certificate of ca.pem"},
        {"other key",
         [](SSLCAGenerator& ca) {
             ca.setKey(share(test::sharedCA().key()));
             ca.save(passPhrase);
         },
         "The private key of ca.pem does not match its certificate"},
        {"expired",
         [](SSLCAGenerator& ca) {
             static_cast<test::AgedCA&>(ca).expire();
             ca.save(passPhrase);
         },
         "The CA certificate has expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::AgedCA old(dir.path());
        old.generate();
        old.save(passPhrase);
        c.spoil(old);
        auto log = test::CapturingLogger::install();
        auto warnings = test::CapturingLogger::install(logLevelErrorWarning);
        auto ca = SSLCAGenerator::make(dir.path());
        auto outcome = ca->loadOrBuild(passPhrase);
        log->uninstall();
        warnings->uninstall();
        EXPECT_TRUE(outcome.built);
        EXPECT_EQ(outcome.expired != nullptr, std::string(c.name) == "expired");
        EXPECT_EQ(log->lines().size(), *c.warning ? 1u : 0u);
        EXPECT_EQ(warnings->lines().size(), *c.warning ? 1u : 0u);
        if (*c.warning) {
            EXPECT_TRUE(log->contains(std::string("Failed to load CA, rebuilding: ") +
                                      "SSL certificate generator failed to read file: " + c.warning));
        }
        EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca->certificate()),
                                   X509_get0_serialNumber(old.certificate())),
                  0);
        auto reloaded = SSLCAGenerator::make(dir.path());
        EXPECT_FALSE(reloaded->loadOrBuild(passPhrase).built);
        EXPECT_EQ(X509_cmp(reloaded->certificate(), ca->certificate()), 0);
    }
}

TEST(SSLCAGeneratorDeathTest, AProcessKilledBetweenTheTwoWritesLeavesAPairThatLoadsConsistently) {
    GTEST_FLAG_SET(death_test_style, "fast"); // the child must write where this test reads
    test::TempDir dir;
    auto first = SSLCAGenerator::make(dir.path());
    first->loadOrBuild(passPhrase);
    EXPECT_EXIT(
        {
            auto second = SSLCAGenerator::make(dir.path());
            second->setBetweenWritesHook([] { ::_exit(7); });
            second->generate();
            second->save(passPhrase);
        },
        testing::ExitedWithCode(7), "");
    auto next = SSLCAGenerator::make(dir.path());
    EXPECT_TRUE(next->loadOrBuild(passPhrase).built);
    EXPECT_EQ(X509_cmp(test::readCertificate(next->caCertificateFile()).get(), next->certificate()), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(SSLCAGenerator, CommonNameIsCutAtSixtyFourCharactersOnlyFromSixtyFiveBytes) {
    std::tm day{};
    day.tm_year = 126, day.tm_mon = 11, day.tm_mday = 7, day.tm_hour = 12, day.tm_isdst = -1;
    std::time_t when = std::mktime(&day);
    EXPECT_EQ(SSLCAGenerator::dateText(when), "7 Dec 26");
    const std::string prefix = "Pemtrox Proxy CA (7 Dec 26, "; // 28 bytes
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        while (n--)
            out += s;
        return out;
    };
    struct Case {
        std::string device, expected;
    } cases[] = {
        {repeat("x", 35), prefix + repeat("x", 35) + ")"},   // 64 bytes: whole
        {repeat("x", 36), prefix + repeat("x", 36)},         // 65 bytes: ")" cut
        {repeat("語", 20), prefix + repeat("語", 20) + ")"}, // 89 bytes, 49 characters: whole
        {repeat("é", 40), prefix + repeat("é", 36)},         // 69 characters: cut at 64
        {repeat("e\xCC\x81", 40), prefix + repeat("e\xCC\x81", 36)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SSLCAGenerator::commonName(when, c.device), c.expected);

    // 64 characters that are 100 code points: the library refuses, and so does generate.
    auto ca = SSLCAGenerator::make("/nonexistent");
    ca->setDeviceName(repeat("e\xCC\x81", 40));
    try {
        ca->generate();
        FAIL() << "generated";
    } catch (const SSLCertificateGeneratorError& e) {
        EXPECT_EQ(e.kind(), SSLCertificateGeneratorError::Kind::failedToCreateCertificate);
        EXPECT_EQ(e.description().rfind("SSL certificate generator failed to create certificate: ", 0), 0u);
        EXPECT_NE(e.description().find("string too long"), std::string::npos) << e.description();
    }
    EXPECT_EQ(ca->certificate(), nullptr);
}

TEST(SSLCertificateGenerator, ReadsChainsKeepsNothingFromAFailedReadAndNeedsAKeyToWrite) {
    test::TempDir dir;
    SSLCertificateGenerator empty;
    EXPECT_THROW(empty.writePEM(dir.path() / "x.pem", passPhrase, PEMContents::certificatesOnly),
                 SSLCertificateGeneratorError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.pem"));
    EXPECT_FALSE(empty.readPEM(dir.path() / "absent.pem", passPhrase));

    auto& ca = test::sharedCA();
    auto file = dir.path() / "three.pem";
    ca.writePEM(file, passPhrase, PEMContents::keyAndCertificates);
    std::string cert = slurp(file).substr(slurp(file).find("-----BEGIN CERTIFICATE"));
    std::ofstream(file, std::ios::app) << cert << cert;
    SSLCertificateGenerator reader;
    ASSERT_TRUE(reader.readPEM(file, passPhrase));
    EXPECT_EQ(reader.chain().size(), 2u);
    EXPECT_EQ(X509_cmp(reader.chain()[1], ca.certificate()), 0);

    ca.writePEM(file, passPhrase, PEMContents::keyOnly);
    EXPECT_THROW(reader.readPEM(file, passPhrase), SSLCertificateGeneratorError);
    EXPECT_EQ(reader.chain().size(), 2u);
    EXPECT_EQ(EVP_PKEY_eq(reader.key(), ca.key()), 1);
}

// The certificate code's error texts and titles, as users and logs see them: every case, then
// the texts that failed writes really produce.
TEST(ErrorTexts, CertificateErrorsOfEveryCaseAndOfFailedWrites) {
    const char* generatorTitle = "SSL Certificate Generator Error";
    struct Case {
        ErrorPtr error;
        std::string description;
        const char* title;
    } cases[] = {
        {SSLCertificateGeneratorError::failedToReadFile("/c/ca.pem", "Read private key PEM failed: bad")
             .clone(),
         "SSL certificate generator failed to read file: Read private key PEM failed: bad", generatorTitle},
        {SSLCertificateGeneratorError::failedToWriteFile("/c/ca.pem",
                                                         "Could not open private key file for writing")
             .clone(),
         "SSL certificate generator failed to write file: Could not open private key file for writing",
         generatorTitle},
        {SSLCertificateGeneratorError::failedToCreatePKCS12("detail").clone(),
         "SSL certificate generator failed to create PKCS12 container", generatorTitle},
        {SSLCertificateGeneratorError::failedToCreateKeys().clone(),
         "SSL certificate generator failed to create keys", generatorTitle},
        {SSLCertificateGeneratorError::failedToCreateKeys("error:1:rsa").clone(),
         "SSL certificate generator failed to create keys: error:1:rsa", generatorTitle},
        {SSLCertificateGeneratorError::failedToCreateCertificate().clone(),
         "SSL certificate generator failed to create certificate", generatorTitle},
        {SSLCertificateGeneratorError::failedToCreateCertificate("error:2:x509").clone(),
         "SSL certificate generator failed to create certificate: error:2:x509", generatorTitle},
        {SSLCertificateGeneratorError::noKey().clone(), "SSL certificate generator is missing a private key",
         generatorTitle},
        {SSLContextFactoryError::failedToAddExtensionToCertificate(85).clone(),
         "Failed to add certificate extension (#85)", "SSL Error"},
        {SSLContextFactoryError::certificateHasNoSubject().clone(), "Certificate has no subject",
         "SSL Error"},
        {SSLContextFactoryError::certificateIsNotAnX509Certificate().clone(),
         "Certificate not an X509 certificate", "SSL Error"},
        {OpenSSLError::failedToAddExtension("87: x").clone(), "Failed to add certificate extension: 87: x",
         "OpenSSL Error"},
        {OpenSSLError::failedToConvertCertificate("bad").clone(), "Failed to convert certificate: bad",
         "OpenSSL Error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error->description(), c.description);
        EXPECT_EQ(c.error->errorTitle().value_or(""), c.title) << c.description;
    }

    // A write that fails in the file system keeps the fixed text; the system's error follows.
    test::TempDir dir;
    auto& shared = test::sharedCA();
    auto ca = SSLCAGenerator::make(dir.path());
    shared.writePEM(dir.path() / "source.pem", passPhrase, PEMContents::keyAndCertificates);
    ASSERT_TRUE(ca->readPEM(dir.path() / "source.pem", passPhrase));
    std::filesystem::create_directories(ca->caFile() / "in-the-way");
    const std::string writeFailed =
        "SSL certificate generator failed to write file: Could not open private key file for writing: ";
    struct Write {
        const char* name;
        std::function<void()> write;
        std::string path, text;
    } writes[] = {
        {"into a missing directory",
         [&] { shared.writePEM(dir.path() / "missing" / "x.pem", passPhrase, PEMContents::keyOnly); },
         dir.path() / "missing" / "x.pem", writeFailed + "mkstemp(" + (dir.path() / "missing").string()},
        {"over a directory", [&] { ca->save(passPhrase); }, ca->caFile(),
         writeFailed + "rename(" + ca->caFile().string() + "): Is a directory"},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        try {
            w.write();
            ADD_FAILURE() << "written";
        } catch (const SSLCertificateGeneratorError& e) {
            EXPECT_EQ(e.kind(), SSLCertificateGeneratorError::Kind::failedToWriteFile);
            EXPECT_EQ(e.path(), w.path);
            EXPECT_EQ(e.description().rfind(w.text, 0), 0u) << e.description();
        }
    }
}

} // namespace
} // namespace pemtrox
