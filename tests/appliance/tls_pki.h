// Certificates for tests over HTTPS, made with the openssl command in a
// temporary folder that goes with the object: a trusted CA ("ca"), a CA nobody
// trusts ("other-ca"), and server certificates issued by either.
#ifndef GRANARY_TESTS_APPLIANCE_TLS_PKI_H
#define GRANARY_TESTS_APPLIANCE_TLS_PKI_H

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support.h"

namespace tls_test {

class Pki {
public:
    Pki() {
        ok_ = make_ca("ca", "Granary Test CA") && make_ca("other-ca", "Another CA");
    }
    bool ok() const {
        return ok_;
    }
    // NAME.pem, NAME.key, ca.pem, other-ca.pem.
    std::string path(const std::string &name) const {
        return dir_.path() + "/" + name;
    }
    // NAME.pem and NAME.key (owner-only), signed by `ca`, for `alt_names` such as "DNS:localhost,IP:127.0.0.1".
    bool issue(const std::string &name, const std::string &ca, const std::string &alt_names) const {
        const std::string extension = dir_.write(name + ".ext", "subjectAltName=" + alt_names + "\n");
        return openssl("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
                       ".csr -subj /CN=" + name) &&
               openssl("x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                       ".key -CAcreateserial -days 2 -extfile " + extension + " -out " + name + ".pem") &&
               ::chmod(path(name + ".key").c_str(), 0600) == 0;
    }

private:
    bool openssl(const std::string &arguments) const {
        return std::system(("cd '" + dir_.path() + "' && openssl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    }
    bool make_ca(const std::string &name, const std::string &common_name) const {
        return openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " +
                       name + ".pem -days 2 -subj '/CN=" + common_name + "'");
    }

    test_support::TempDir dir_{"granary-tls"};
    bool ok_ = false;
};

}  // namespace tls_test

#endif
