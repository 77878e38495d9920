// Certificate chains and keys made by the openssl command line in a private
// temporary directory, once per test program: a root that the tests trust,
// valid chains and chains that break each rule of path validation, and signing
// keys in the forms a signer refuses. The script says what each file is.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/peer_programs.hpp"

namespace tavrin::stir::test_support {

inline constexpr const char* kOpensslScript = R"SCRIPT(set -e
exec >/dev/null 2>&1
# TNAuthList values: one number 15551234567, one number 15559999999, a range
# with count 1 (unreadable).
TN_ONE=300FA20D160B3135353531323334353637
TN_OTHER=300FA20D160B3135353539393939393939
TN_COUNT1=3011A10F300D16083135353531323334020101
cat > ext.cnf <<CNF
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
[ca0]
basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,keyCertSign
[noca]
keyUsage=critical,keyCertSign
[leaf]
keyUsage=critical,digitalSignature
1.3.6.1.5.5.7.1.26=DER:$TN_ONE
[leaf_other]
1.3.6.1.5.5.7.1.26=DER:$TN_OTHER
[leaf_notn]
keyUsage=critical,digitalSignature
[leaf_certsign]
keyUsage=critical,keyCertSign
1.3.6.1.5.5.7.1.26=DER:$TN_ONE
[leaf_policy]
certificatePolicies=critical,1.2.3.4
1.3.6.1.5.5.7.1.26=DER:$TN_ONE
[leaf_badtn]
1.3.6.1.5.5.7.1.26=DER:$TN_COUNT1
[leaf_dup]
subjectKeyIdentifier=hash
2.5.29.14=DER:04020102
1.3.6.1.5.5.7.1.26=DER:$TN_ONE
CNF
p256='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes'
serial=100
root() { openssl req -x509 $p256 -keyout $1.key -subj /CN=$2 -days 30 -out $1.pem; }
# issue NAME SUBJECT CA SECTION [KEYOPTS]
issue() {
  serial=$((serial + 1))
  openssl req -new ${5:-$p256} -keyout $1.key -subj /CN=$2 -out $1.csr
  openssl x509 -req -in $1.csr -CA $3.pem -CAkey $3.key -set_serial $serial -days 30 \
    -extfile ext.cnf -extensions $4 -out $1.pem
}
root root root
root other other
root impostor root
issue inter inter root ca
issue leaf leaf inter leaf
issue direct direct root leaf
issue wrong wrong other leaf
issue forged forged impostor leaf
issue notn notn inter leaf_notn
issue othertn othertn inter leaf_other
issue certsign certsign inter leaf_certsign
issue policy policy inter leaf_policy
issue badtn badtn inter leaf_badtn
issue dup dup inter leaf_dup
issue nocainter nocainter root noca
issue underNoCa underNoCa nocainter leaf
issue zero zero root ca0
issue belowzero belowzero zero ca
issue deep deep belowzero leaf
issue rsaca rsaca root ca '-newkey rsa:2048 -nodes'
issue underRsa underRsa rsaca leaf
# A loop: A issued by B and B by A, the leaf by A.
openssl req -x509 $p256 -keyout b.key -subj /CN=B -days 30 -out b0.pem
openssl req -x509 $p256 -keyout a.key -subj /CN=A -days 30 -out a0.pem
openssl req -new -key a.key -subj /CN=A -out a.csr
openssl x509 -req -in a.csr -CA b0.pem -CAkey b.key -set_serial 2 -days 30 -extfile ext.cnf -extensions ca -out a.pem
openssl req -new -key b.key -subj /CN=B -out b.csr
openssl x509 -req -in b.csr -CA a.pem -CAkey a.key -set_serial 3 -days 30 -extfile ext.cnf -extensions ca -out b.pem
cp a.pem a_ca.pem; cp a.key a_ca.key
issue looped looped a_ca leaf
cat leaf.pem inter.pem > chain.valid.pem
cat direct.pem > chain.direct.pem
cat wrong.pem > chain.wrong.pem
cat forged.pem > chain.forged.pem
cat notn.pem inter.pem > chain.notn.pem
cat othertn.pem inter.pem > chain.othertn.pem
cat certsign.pem inter.pem > chain.certsign.pem
cat policy.pem inter.pem > chain.policy.pem
cat badtn.pem inter.pem > chain.badtn.pem
cat dup.pem inter.pem > chain.dup.pem
cat underNoCa.pem nocainter.pem > chain.noca.pem
cat deep.pem belowzero.pem zero.pem > chain.pathlen.pem
cat underRsa.pem rsaca.pem > chain.rsa.pem
cat looped.pem a.pem b.pem > chain.loop.pem
cat leaf.pem inter.pem inter.pem inter.pem inter.pem inter.pem inter.pem inter.pem inter.pem inter.pem inter.pem > chain.eleven.pem
cat leaf.pem inter.pem inter.pem inter.pem inter.pem inter.pem inter.pem inter.pem inter.pem inter.pem > chain.ten.pem
openssl x509 -in leaf.pem -outform DER -out leaf.der
openssl x509 -in inter.pem -outform DER -out inter.der
cat leaf.der inter.der > chain.valid.der
# Signing keys in forms a signer must refuse.
openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:x -in leaf.key -out key.encrypted.pem
openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:x -in leaf.key -outform DER -out key.encrypted.der
openssl genrsa -traditional -out key.rsa.pem 2048
openssl pkcs8 -topk8 -nocrypt -in key.rsa.pem -outform DER -out key.rsa.p8.der
openssl ecparam -name secp384r1 -genkey -noout -out key.p384.pem
openssl pkcs8 -topk8 -nocrypt -in key.p384.pem -out key.p384.p8.pem
openssl genpkey -algorithm ed25519 -out key.ed25519.pem
openssl ec -in leaf.key -param_enc explicit -out key.explicit.pem
openssl ec -in leaf.key -param_enc explicit -outform DER -out key.explicit.der
openssl ecparam -name secp256k1 -genkey -noout -out key.k256.pem
)SCRIPT";

class OpensslChains {
 public:
  // The directory, made on first use; nothing when openssl is missing or failed.
  static const std::filesystem::path* directory() {
    static const std::filesystem::path* dir = make();
    return dir;
  }
  static std::vector<uint8_t> read(const std::string& name) {
    std::ifstream in(*directory() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::string text(const std::string& name) {
    std::vector<uint8_t> bytes = read(name);
    return {bytes.begin(), bytes.end()};
  }

 private:
  static const std::filesystem::path* make() {
    // Without openssl the script fails and there is no directory; the
    // callers' TAVRIN_REQUIRE_OPENSSL_CHAINS says why first.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-chains-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
    static std::filesystem::path path(pattern);
    static Cleanup cleanup{path};
    std::ofstream(path / "make.sh") << kOpensslScript;
    std::string command = "cd '" + path.string() + "' && bash make.sh";
    if (std::system(command.c_str()) != 0) return nullptr;
    return &path;
  }
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
};

}  // namespace tavrin::stir::test_support

// Skips the test (fails it when peers are required) without openssl, and
// fails it when openssl could not make the files.
#define TAVRIN_REQUIRE_OPENSSL_CHAINS()                                                        \
  do {                                                                                        \
    TAVRIN_REQUIRE_PROGRAM("openssl", "openssl");                                             \
    ASSERT_NE(::tavrin::stir::test_support::OpensslChains::directory(), nullptr)              \
        << "openssl failed to make the certificate chains";                                   \
  } while (0)
