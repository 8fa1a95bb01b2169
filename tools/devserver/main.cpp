// quorax-devserver: a development and test peer that speaks the Quorax Desktop client protocol.
#include "dev_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorax-devserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Entwicklungsserver für Quorax Desktop: ein kleiner Gegenpart, der das Protokoll des Clients "
        "spricht\n"
        "(WebSocket /ws, HTTP /api/tts/voices und /api/tts), für Entwicklung, Vorführung und Tests.\n"
        "Er ist nicht der Agent des Produkts: er antwortet mit einem Skript und einem Echo, und Befehle wie\n"
        "/screenshot, /click X Y oder /shell BEFEHL in einer Aufgabe werden zu Desktop-Befehlen an den "
        "Client."));
    parser.addHelpOption();
    const QCommandLineOption port({"p", "port"}, "TCP-Port (0: ein freier Port).", "port", "8765");
    const QCommandLineOption host("host", "Adresse, auf der gelauscht wird.", "address", "127.0.0.1");
    const QCommandLineOption key("api-key", "Erwarteter API-Schlüssel; ohne ihn gilt jeder.", "key");
    const QCommandLineOption cert("tls-cert", "TLS-Zertifikat (PEM) für wss:// und https://.", "file");
    const QCommandLineOption tlsKey("tls-key", "Privater Schlüssel (PEM) zum Zertifikat.", "file");
    const QCommandLineOption greeting(
        "greeting", "Eine Aufgabe, die bei jeder Anmeldung eines Clients sofort beantwortet wird.", "text");
    const QCommandLineOption fast(
        "fast", "Antworten ohne Denkpause, die Teile ohne Abstand gestreamt (für Dauertests).");
    parser.addOptions({port, host, key, cert, tlsKey, greeting, fast});
    parser.process(app);

    quorax::devserver::DevServer::Options options;
    bool portOk = false;
    options.port = static_cast<quint16>(parser.value(port).toUInt(&portOk));
    options.host = QHostAddress(parser.value(host));
    options.apiKey = parser.value(key);
    options.certFile = parser.value(cert);
    options.keyFile = parser.value(tlsKey);
    options.greeting = parser.value(greeting);
    options.fast = parser.isSet(fast);
    if (!portOk || options.host.isNull() || options.certFile.isEmpty() != options.keyFile.isEmpty()) {
        std::fprintf(stderr, "quorax-devserver: ungültige Optionen (siehe --help)\n");
        return 2;
    }

    quorax::devserver::DevServer server;
    QString error;
    if (!server.start(options, &error)) {
        std::fprintf(stderr, "quorax-devserver: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("quorax-devserver: lauscht auf %s\n", qPrintable(server.webSocketUrl()));
    std::fflush(stdout);
    return app.exec();
}
