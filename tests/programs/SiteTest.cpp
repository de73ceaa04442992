#include "common/Site.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/ConfigFile.h"
#include "common/SecretFile.h"
#include "support/Program.h"
#include "support/TemporaryFolder.h"

namespace qel::programs {
namespace {

test::ProgramResult audit(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), QEL_PROGRAMS_DIR "/qel-audit");
    return test::run(arguments);
}

/// What openssl says about a certificate's chain to the authority.
int verifies(const std::string& authority, const std::string& certificate) {
    return test::run({"/usr/bin/openssl", "verify", "-CAfile", authority, certificate}).code;
}

class SiteTest : public testing::Test {
  protected:
    test::ProgramResult init(const std::string& name, std::vector<std::string> more = {}) {
        std::vector<std::string> arguments{"init", folder_ / name, "--server", "localhost"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return audit(arguments);
    }
    test::TemporaryFolder folder_;
};

TEST_F(SiteTest, InitMakesAnAuthorityASiteKeyAServerAndItsConfiguration) {
    ASSERT_EQ(init("site").code, 0);
    const std::string site = folder_ / "site";
    EXPECT_EQ(verifies(site + "/authority.crt", site + "/server.crt"), 0);
    for (const char* secret : {"/authority.key", "/server.key", "/site.key"})
        EXPECT_EQ(secretFileFault(site + secret), "") << secret;
    DaemonConfig config;
    readConfig(site + "/qel-auditd.toml", config);
    EXPECT_EQ(config.name, "localhost");
    EXPECT_EQ(config.resolve(config.tls.certificate), site + "/server.crt");
    EXPECT_EQ(config.resolve(config.tls.revoked), site + "/revoked.crl");
    const std::string text = test::TemporaryFolder::read(site + "/qel-auditd.toml");
    EXPECT_NE(text.find("\nauditors = []\n"), std::string::npos);
    EXPECT_LT(text.find("\nlisten = \"0.0.0.0:7443\"\n"), text.find("[metrics]"));
}

TEST_F(SiteTest, AStoreThatTheDaemonWouldRefuseIsRefusedAtOnce) {
    const std::pair<const char*, const char*> refused[] = {
        {"lmdb:", "names no folder"},
        {"elsewhere", "names no known kind of store"},
        {"postgresql://qel:secret@localhost/x", "holds a password"},
        {"postgresql://qel@localhost/x?password=secret", "holds a password"},
        {"postgresql://qel@db.example/x?sslmode=disable", "in the clear"},
        {"postgresql://localhost/x?writers=0", "writers=0"},
        {"postgresql://localhost/x?colour=red", "colour"},
    };
    for (const auto& [url, sentence] : refused) {
        const test::ProgramResult result = init("site", {"--store", url});
        EXPECT_EQ(result.code, 64) << url;
        EXPECT_NE(result.err.find(sentence), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("secret"), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(folder_ / "site")) << url;
    }
    // The password's file may be put there later.
    EXPECT_EQ(init("site", {"--store", "postgresql://qel@db.example/x?password_file=db.password"}).code, 0);
}

TEST_F(SiteTest, WhatIsWrittenMayLieElsewhereThanTheSiteAndTheIdentity) {
    ASSERT_EQ(init("site", {"--state", folder_ / "state"}).code, 0);
    DaemonConfig server;
    readConfig(folder_ / "site/qel-auditd.toml", server);
    EXPECT_EQ(server.resolveUrl(server.storeUrl), "lmdb:" + (folder_ / "state/store"));
    EXPECT_EQ(server.resolve(server.transferDirectory), folder_ / "state/transfer");

    const std::vector<std::string> enroll{"enroll", folder_ / "site", "--user", "anna", "--device",
                                          "ws",     "--state"};
    std::vector<std::string> arguments = enroll;
    arguments.push_back("/var/lib/qel-audit");
    ASSERT_EQ(audit(arguments).code, 0);
    WorkstationConfig workstation;
    readConfig(folder_ / "site/anna@ws/qel-audit.toml", workstation);
    EXPECT_EQ(workstation.resolveUrl(workstation.storeUrl), "lmdb:/var/lib/qel-audit/queue");
    arguments.back() = "queue";
    EXPECT_EQ(audit(arguments).code, 64);
}

TEST_F(SiteTest, SiteWithItsStateElsewhereMayBeReadByAServiceButNotItsSecrets) {
    ASSERT_EQ(init("site", {"--state", folder_ / "state"}).code, 0);
    struct stat status {};
    ASSERT_EQ(::stat((folder_ / "site").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
    EXPECT_EQ(secretFileFault(folder_ / "site/server.key"), "");
}

TEST_F(SiteTest, RequestIsSignedWhereTheAuthorityIsAndItsKeyStaysAtTheWorkstation) {
    ASSERT_EQ(init("site").code, 0);
    ASSERT_EQ(audit({"request", folder_ / "ws", "--user", "anna", "--device", "ws-01"}).code, 0);
    EXPECT_EQ(secretFileFault(folder_ / "ws/workstation.key"), "");
    const test::ProgramResult result = audit(
        {"enroll", folder_ / "site", "--csr", folder_ / "ws/workstation.csr", "--out", folder_ / "anna"});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(verifies(folder_ / "site/authority.crt", folder_ / "anna/workstation.crt"), 0);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "anna/workstation.key"));
    std::filesystem::rename(folder_ / "ws/workstation.key", folder_ / "anna/workstation.key");
    EXPECT_EQ(audit({"record", "--config", folder_ / "anna/qel-audit.toml", "--log", "audit", "E"}).code, 0);
}

TEST_F(SiteTest, WhatIsNoRequestIsNotSigned) {
    ASSERT_EQ(init("site").code, 0);
    const std::string junk = folder_.write("junk", "junk");
    const test::ProgramResult result =
        audit({"enroll", folder_ / "site", "--csr", junk, "--out", folder_ / "anna"});
    EXPECT_EQ(result.code, 65);
    EXPECT_NE(result.err.find("no certificate request in PEM form"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(folder_ / "anna"));
    EXPECT_EQ(audit({"enroll", folder_ / "site", "--csr", junk}).code, 64);
    EXPECT_EQ(audit({"enroll", folder_ / "site", "--csr", junk, "--user", "u", "--out", folder_ / "a"}).code,
              64);
}

TEST_F(SiteTest, RenewedCertificatesServeTheSameKeys) {
    ASSERT_EQ(init("site").code, 0);
    ASSERT_EQ(
        audit({"enroll", folder_ / "site", "--user", "anna", "--device", "ws", "--out", folder_ / "anna"})
            .code,
        0);
    const std::string server = test::TemporaryFolder::read(folder_ / "site/server.crt");
    EXPECT_EQ(audit({"renew", folder_ / "site"}).code, 0);
    EXPECT_NE(test::TemporaryFolder::read(folder_ / "site/server.crt"), server);
    EXPECT_EQ(verifies(folder_ / "site/authority.crt", folder_ / "site/server.crt"), 0);
    EXPECT_EQ(audit({"renew", folder_ / "site", "--certificate", folder_ / "anna/workstation.crt"}).code, 0);
    EXPECT_EQ(audit({"record", "--config", folder_ / "anna/qel-audit.toml", "--log", "audit", "E"}).code, 0);
    EXPECT_EQ(audit({"renew", folder_ / "site", "--certificate", folder_ / "nowhere.crt"}).code, 66);
    EXPECT_EQ(audit({"renew", folder_ / "site", "--certificate", folder_ / "site/server.key"}).code, 65);
}

TEST_F(SiteTest, RevokedCertificateStandsOnTheListThatTheConfigurationNames) {
    ASSERT_EQ(init("site").code, 0);
    ASSERT_EQ(
        audit({"enroll", folder_ / "site", "--user", "anna", "--device", "ws", "--out", folder_ / "anna"})
            .code,
        0);
    const std::string before = test::TemporaryFolder::read(folder_ / "site/qel-auditd.toml");
    for (int i = 0; i < 2; ++i) {
        const test::ProgramResult result =
            audit({"revoke", folder_ / "site", "--certificate", folder_ / "anna/workstation.crt"});
        ASSERT_EQ(result.code, 0) << result.err;
        EXPECT_EQ(result.err.find("restart"), std::string::npos) << result.err;
    }
    EXPECT_EQ(test::TemporaryFolder::read(folder_ / "site/qel-auditd.toml"), before);
    DaemonConfig config;
    readConfig(folder_ / "site/qel-auditd.toml", config);
    EXPECT_EQ(config.resolve(config.tls.revoked), folder_ / "site/revoked.crl");
    const test::ProgramResult check =
        test::run({"/usr/bin/openssl", "verify", "-crl_check", "-CAfile", folder_ / "site/authority.crt",
                   "-CRLfile", folder_ / "site/revoked.crl", folder_ / "anna/workstation.crt"});
    EXPECT_NE(check.code, 0);
    EXPECT_NE(check.err.find("certificate revoked"), std::string::npos) << check.err;
}

TEST_F(SiteTest, ARevocationWithoutAListInTheConfigurationNamesItThereAndAsksForARestart) {
    ASSERT_EQ(init("site").code, 0);
    const std::string file = folder_ / "site/qel-auditd.toml";
    std::string text = test::TemporaryFolder::read(file);
    const std::string named = "\nrevoked = \"revoked.crl\"\n";
    ASSERT_NE(text.find(named), std::string::npos);
    folder_.write("site/qel-auditd.toml", text.replace(text.find(named), named.size(), "\nrevoked = \"\"\n"));
    std::filesystem::remove(folder_ / "site/revoked.crl");
    const test::ProgramResult result =
        audit({"revoke", folder_ / "site", "--certificate", folder_ / "site/server.crt"});
    EXPECT_EQ(result.code, 0);
    EXPECT_NE(result.err.find("restart the server"), std::string::npos) << result.err;
    DaemonConfig config;
    readConfig(file, config);
    EXPECT_EQ(config.resolve(config.tls.revoked), folder_ / "site/revoked.crl");
    EXPECT_TRUE(std::filesystem::exists(folder_ / "site/revoked.crl"));
}

TEST_F(SiteTest, ARevocationThatWouldNotCountIsAFailure) {
    ASSERT_EQ(init("site").code, 0);
    const std::string file = folder_ / "site/qel-auditd.toml";
    const std::string named = "\nrevoked = \"revoked.crl\"\n";
    const std::string text = test::TemporaryFolder::read(file);
    const std::size_t at = text.find(named);
    ASSERT_NE(at, std::string::npos);
    const std::vector<std::string> revoke{"revoke", folder_ / "site", "--certificate",
                                          folder_ / "site/server.crt"};
    for (const char* other :
         {"\n", "\nrevoked=\"\"\n", "\nrevoked = \"\" # none yet\n", "\nrevoked = \"elsewhere.crl\"\n"}) {
        folder_.write("site/qel-auditd.toml", std::string(text).replace(at, named.size(), other));
        const test::ProgramResult result = audit(revoke);
        EXPECT_EQ(result.code, 78) << other;
        EXPECT_NE(result.err.find("expected revoked = \"revoked.crl\" in [tls]"), std::string::npos)
            << result.err;
    }
    for (const std::string& same : {std::string("\nrevoked=\"./revoked.crl\" # ours\n"),
                                    "\nrevoked = \"" + (folder_ / "site/revoked.crl") + "\"\n"}) {
        folder_.write("site/qel-auditd.toml", std::string(text).replace(at, named.size(), same));
        EXPECT_EQ(audit(revoke).code, 0) << same;
    }
}

TEST_F(SiteTest, WhatTheServiceReadsStaysReadableWhateverTheUmask) {
    const mode_t before = ::umask(077);
    const test::ProgramResult made = init("site", {"--state", folder_ / "state"});
    const std::string file = folder_ / "site/qel-auditd.toml";
    std::string text = test::TemporaryFolder::read(file);
    const std::string named = "\nrevoked = \"revoked.crl\"\n";
    ASSERT_NE(text.find(named), std::string::npos);
    std::ofstream(file) << text.replace(text.find(named), named.size(), "\nrevoked = \"\"\n");
    const test::ProgramResult revoked =
        audit({"revoke", folder_ / "site", "--certificate", folder_ / "site/server.crt"});
    const test::ProgramResult renewed = audit({"renew", folder_ / "site"});
    ::umask(before);
    EXPECT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(revoked.code, 0) << revoked.err;
    EXPECT_EQ(renewed.code, 0) << renewed.err;
    const auto mode = [this](const char* name) {
        return static_cast<unsigned>(std::filesystem::status(folder_.path() + "/site/" + name).permissions());
    };
    for (const char* name : {"authority.crt", "server.crt", "revoked.crl", "qel-auditd.toml"})
        EXPECT_EQ(mode(name), 0644U) << name;
    for (const char* name : {"authority.key", "server.key", "site.key"})
        EXPECT_EQ(mode(name), 0600U) << name;
}

TEST_F(SiteTest, ServerNameThatCannotBeLeavesNoHalfSiteBehind) {
    for (const char* wrong : {"a b", "", "name:7443", "a/b"}) {
        const test::ProgramResult result = audit({"init", folder_ / "site", "--server", wrong});
        EXPECT_EQ(result.code, 64) << wrong;
        EXPECT_NE(result.err.find("is neither a host name nor an IP address"), std::string::npos)
            << result.err;
        EXPECT_FALSE(std::filesystem::exists(folder_ / "site"));
    }
    EXPECT_EQ(init("site").code, 0);
}

/// As `audit`, on a disk that takes not one byte more.
test::ProgramResult auditOnAFullDisk(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/prlimit", "--fsize=0", "/usr/bin/env",
                                         "--ignore-signal=XFSZ", QEL_PROGRAMS_DIR "/qel-audit"});
    return test::run(arguments);
}

TEST_F(SiteTest, FullDiskLeavesNoHalfIdentityBehind) {
    ASSERT_EQ(init("site").code, 0);
    const std::vector<std::string> enroll{"enroll", folder_ / "site", "--user",        "anna", "--device",
                                          "ws",     "--out",          folder_ / "anna"};
    const test::ProgramResult result = auditOnAFullDisk(enroll);
    EXPECT_EQ(result.code, 73) << result.err;
    EXPECT_NE(result.err.find("cannot write " + (folder_ / "anna/workstation.key")), std::string::npos)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(folder_ / "anna"));
    EXPECT_EQ(audit(enroll).code, 0);
    EXPECT_EQ(auditOnAFullDisk({"init", folder_ / "other", "--server", "localhost"}).code, 73);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "other"));
    EXPECT_EQ(auditOnAFullDisk({"request", folder_ / "ws", "--user", "u", "--device", "d"}).code, 73);
}

TEST_F(SiteTest, FullDiskKeepsTheCertificateThatWasToBeRenewedOrRevoked) {
    ASSERT_EQ(init("site").code, 0);
    const std::string server = test::TemporaryFolder::read(folder_ / "site/server.crt");
    const std::string list = test::TemporaryFolder::read(folder_ / "site/revoked.crl");
    EXPECT_EQ(auditOnAFullDisk({"renew", folder_ / "site"}).code, 74);
    EXPECT_EQ(
        auditOnAFullDisk({"revoke", folder_ / "site", "--certificate", folder_ / "site/server.crt"}).code,
        74);
    EXPECT_EQ(test::TemporaryFolder::read(folder_ / "site/server.crt"), server);
    EXPECT_EQ(test::TemporaryFolder::read(folder_ / "site/revoked.crl"), list);
}

TEST_F(SiteTest, StateFolderOfAnyNameIsReadBack) {
    const std::string state = folder_ / "line\nbreak \"quoted\"";
    ASSERT_EQ(init("site", {"--state", state}).code, 0);
    DaemonConfig config;
    readConfig(folder_ / "site/qel-auditd.toml", config);
    EXPECT_EQ(config.storeUrl, "lmdb:" + state + "/store");
}

TEST_F(SiteTest, FolderWithSomethingInItIsRefusedAndLeftAlone) {
    std::filesystem::create_directory(folder_ / "site");
    folder_.write("site/mine", "x");
    const test::ProgramResult result = init("site");
    EXPECT_EQ(result.code, 73);
    EXPECT_NE(result.err.find("is not empty"), std::string::npos) << result.err;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_ / "site"), {}), 1);
}

TEST_F(SiteTest, EnrolledIdentityIsReadyToUse) {
    ASSERT_EQ(init("site").code, 0);
    const test::ProgramResult result =
        audit({"enroll", folder_ / "site", "--user", "j\u00fcrgen", "--device", "ws 1"});
    ASSERT_EQ(result.code, 0) << result.err;
    const std::string identity = folder_ / "site/j\u00fcrgen@ws 1";
    EXPECT_EQ(verifies(folder_ / "site/authority.crt", identity + "/workstation.crt"), 0);
    EXPECT_EQ(secretFileFault(identity + "/workstation.key"), "");
    WorkstationConfig config;
    readConfig(identity + "/qel-audit.toml", config);
    EXPECT_EQ(config.addresses, std::vector<std::string>{"localhost:7443"});
    EXPECT_EQ(config.resolve(config.tls.authority), identity + "/authority.crt");
}

TEST_F(SiteTest, ListEnrollsManyEachIntoItsOwnFolder) {
    ASSERT_EQ(init("site").code, 0);
    const std::string list = folder_.write("list", "anna;ws-01\r\n\npaul;ws-02\n");
    const test::ProgramResult result =
        audit({"enroll", folder_ / "site", "--list", list, "--out", folder_ / "all", "--json"});
    EXPECT_EQ(result.out, "{\"enrolled\":2}\n");
    EXPECT_TRUE(std::filesystem::exists(folder_ / "all/anna@ws-01/qel-audit.toml"));
    EXPECT_TRUE(std::filesystem::exists(folder_ / "all/paul@ws-02/qel-audit.toml"));
}

TEST_F(SiteTest, BadLineOfAListIsNamedAndNothingIsMade) {
    ASSERT_EQ(init("site").code, 0);
    for (const char* wrong : {"anna", "anna;ws;3", "anna;", ";ws", "../x;ws", "a/b;ws", "good;ws-01"}) {
        const std::string list = folder_.write("list", std::string("good;ws-01\n") + wrong + "\n");
        const test::ProgramResult result =
            audit({"enroll", folder_ / "site", "--list", list, "--out", folder_ / "all"});
        EXPECT_EQ(result.code, 65) << wrong;
        EXPECT_NE(result.err.find(list + ":2: "), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(folder_ / "all")) << wrong;
    }
}

TEST_F(SiteTest, SecondServerSharesAuthorityAndSiteKey) {
    ASSERT_EQ(init("one").code, 0);
    const test::ProgramResult result =
        audit({"init", folder_ / "two", "--server", "second.example", "--join", folder_ / "one"});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(test::TemporaryFolder::read(folder_ / "one/site.key"),
              test::TemporaryFolder::read(folder_ / "two/site.key"));
    EXPECT_EQ(verifies(folder_ / "one/authority.crt", folder_ / "two/server.crt"), 0);
    EXPECT_EQ(test::TemporaryFolder::read(folder_ / "one/revoked.crl"),
              test::TemporaryFolder::read(folder_ / "two/revoked.crl"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "two/authority.key"));
    ASSERT_EQ(audit({"enroll", folder_ / "one", "--user", "anna", "--device", "ws"}).code, 0);
    WorkstationConfig config;
    readConfig(folder_ / "one/anna@ws/qel-audit.toml", config);
    EXPECT_EQ(config.addresses, (std::vector<std::string>{"localhost:7443", "second.example:7443"}));
}

TEST_F(SiteTest, AuthorityKeyMayLiveElsewhereAndBeEncrypted) {
    const std::string passphrase = folder_.write("passphrase", "correct horse\n");
    ::chmod(passphrase.c_str(), 0600);
    const std::vector<std::string> key{"--authority-key", folder_ / "usb.key", "--passphrase-file",
                                       passphrase};
    ASSERT_EQ(init("site", key).code, 0);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "site/authority.key"));
    EXPECT_NE(test::TemporaryFolder::read(folder_ / "usb.key").find("ENCRYPTED"), std::string::npos);

    EXPECT_EQ(audit({"enroll", folder_ / "site", "--user", "a", "--device", "b"}).code, 66);
    EXPECT_EQ(audit({"enroll", folder_ / "site", "--user", "a", "--device", "b", "--authority-key",
                     folder_ / "usb.key"})
                  .code,
              78);
    EXPECT_EQ(audit({"enroll", folder_ / "site", "--user", "a", "--device", "b", "--authority-key",
                     folder_ / "usb.key", "--passphrase-file", passphrase})
                  .code,
              0);
    EXPECT_EQ(init("other", key).code, 73) << "an authority's key must never be replaced";
}

TEST_F(SiteTest, EnrollWithoutASiteSaysSo) {
    const test::ProgramResult result = audit({"enroll", folder_.path(), "--user", "a", "--device", "b"});
    EXPECT_EQ(result.code, 66);
    EXPECT_NE(result.err.find("qel-audit init"), std::string::npos) << result.err;
}

TEST_F(SiteTest, NamesThatNoCertificateTakesAreRefusedBeforeAnythingIsMade) {
    ASSERT_EQ(init("site").code, 0);
    const std::string longName(65, 'x');
    EXPECT_EQ(
        audit({"enroll", folder_ / "site", "--user", longName, "--device", "d", "--out", folder_ / "a"}).code,
        65);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "a"));
    EXPECT_EQ(audit({"request", folder_ / "a", "--user", "u", "--device", longName}).code, 65);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "a"));
}

TEST_F(SiteTest, EnrollNeedsAUserAndADeviceOrAList) {
    EXPECT_EQ(audit({"enroll", folder_.path()}).code, 64);
    EXPECT_EQ(audit({"enroll", folder_.path(), "--user", "a"}).code, 64);
    EXPECT_EQ(audit({"enroll", folder_.path(), "--user", "a", "--device", "b", "--list", "l"}).code, 64);
}

}  // namespace
}  // namespace qel::programs
