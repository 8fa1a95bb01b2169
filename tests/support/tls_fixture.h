#pragma once

// A certificate authority and a server certificate made at test time with the openssl tool.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QStringList>

namespace quorax::test {

struct TestPki
{
    QSslCertificate ca;
    QSslCertificate serverCert;
    QSslKey serverKey;
    QString caFile, certFile, keyFile;
    bool ok = false;

    QSslConfiguration serverConfiguration() const
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(serverCert);
        config.setPrivateKey(serverKey);
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        return config;
    }
};

inline bool runOpenssl(const QString& dir, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start("openssl", args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// subjectAltName entries such as "IP:127.0.0.1,DNS:localhost" name what the certificate is valid for.
inline TestPki makeTestPki(const QString& dir, const QString& name, const QString& subjectAltName)
{
    TestPki pki;
    const QString ca = name + "-ca";
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    if (!runOpenssl(dir, QStringList{"req", "-x509"} + ec +
                             QStringList{"-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj",
                                         "/CN=" + name + " Test CA", "-addext",
                                         "basicConstraints=critical,CA:TRUE", "-addext",
                                         "keyUsage=critical,keyCertSign,cRLSign"}))
        return pki;
    if (!runOpenssl(dir,
                    QStringList{"req"} + ec +
                        QStringList{"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name}))
        return pki;
    QFile ext(dir + "/" + name + ".ext");
    if (!ext.open(QIODevice::WriteOnly))
        return pki;
    ext.write(
        ("subjectAltName=" + subjectAltName + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
            .toUtf8());
    ext.close();
    if (!runOpenssl(dir, {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                          "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"}))
        return pki;

    pki.caFile = dir + "/" + ca + ".pem";
    pki.certFile = dir + "/" + name + ".pem";
    pki.keyFile = dir + "/" + name + ".key";
    const auto read = [](const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    pki.ca = QSslCertificate(read(pki.caFile));
    pki.serverCert = QSslCertificate(read(pki.certFile));
    pki.serverKey = QSslKey(read(pki.keyFile), QSsl::Ec);
    pki.ok = !pki.ca.isNull() && !pki.serverCert.isNull() && !pki.serverKey.isNull();
    return pki;
}

} // namespace quorax::test
