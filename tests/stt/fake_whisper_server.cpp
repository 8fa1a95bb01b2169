// Stands in for whisper.cpp's server, as the real one behaves. Accepts exactly
//     -m MODEL --language de --host 127.0.0.1 --port N
// (an existing model, standard input from the null device), logs its start on standard error, listens
// on 127.0.0.1:N and answers POST /inference, a multipart form with the file part "file" named
// "audio.wav" holding a WAV file and the fields "language" = "de" and "response_format" = "json", with
// {"text": …}, the segments of the transcript each on a line of its own. A request that breaks this
// contract is answered with status 400 and the plain text "Invalid request". It lives on when its
// parent ends, as the real one does: whoever starts it ends it.
//
// Control keys, read at start: startup = ok (default) | exit; listen_delay_ms = wait before listening.
// Read for every request: server_mode = ok (default) | delay | refuse | crash | html | garbage | status500 |
// errorjson; text or segments = the transcript (see fake::segments); delay_ms = the pause of mode delay.
// log = file that receives "server PID MODEL PORT" at start and "request BOUNDARY FILENAME BYTES LANGUAGE
// FORMAT" per request.

#include "fake_whisper_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Part
{
    std::string name, filename, content;
};

std::string headerValue(const std::string& headers, const std::string& name)
{
    std::istringstream in(headers);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == name) {
            std::size_t start = colon + 1;
            while (start < line.size() && line[start] == ' ')
                ++start;
            return line.substr(start);
        }
    }
    return {};
}

std::string quotedParam(const std::string& header, const std::string& param)
{
    const std::string key = param + "=\"";
    std::size_t at = header.find("; " + key);
    if (at == std::string::npos)
        return {};
    at += 2 + key.size();
    const std::size_t end = header.find('"', at);
    return end == std::string::npos ? std::string() : header.substr(at, end - at);
}

std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary)
{
    std::vector<Part> parts;
    const std::string delimiter = "--" + boundary;
    std::size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        at += delimiter.size();
        if (body.compare(at, 2, "--") == 0)
            break; // closing delimiter
        if (body.compare(at, 2, "\r\n") != 0)
            return {};
        at += 2;
        const std::size_t headersEnd = body.find("\r\n\r\n", at);
        if (headersEnd == std::string::npos)
            return {};
        const std::string headers = body.substr(at, headersEnd - at);
        const std::size_t contentStart = headersEnd + 4;
        const std::size_t next = body.find("\r\n" + delimiter, contentStart);
        if (next == std::string::npos)
            return {};
        const std::string disposition = headerValue(headers, "content-disposition");
        if (disposition.rfind("form-data", 0) != 0)
            return {};
        parts.push_back({quotedParam(disposition, "name"), quotedParam(disposition, "filename"),
                         body.substr(contentStart, next - contentStart)});
        at = next + 2;
    }
    return parts;
}

bool readRequest(int fd, std::string& head, std::string& body)
{
    std::string data;
    char buf[65536];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    head = data.substr(0, end + 2);
    const std::size_t length = std::strtoul(headerValue(head, "content-length").c_str(), nullptr, 10);
    body = data.substr(end + 4);
    while (body.size() < length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

void sendAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

void respond(int fd, int status, const std::string& type, const std::string& body)
{
    sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                    body);
}

void serve(int fd)
{
    std::string head, body;
    if (!readRequest(fd, head, body))
        return; // a readiness probe: connected and left
    const auto control = fake::readControl();
    const std::string mode = fake::value(control, "server_mode", "ok");

    std::string problem;
    if (head.rfind("POST /inference HTTP/1.1\r\n", 0) != 0)
        problem = "erwartet POST /inference";
    const std::string type = headerValue(head, "content-type");
    const std::string prefix = "multipart/form-data; boundary=";
    std::string boundary;
    if (type.rfind(prefix, 0) == 0)
        boundary = type.substr(prefix.size());
    else if (problem.empty())
        problem = "kein multipart/form-data";
    std::string filename = "-", language = "-", format = "-";
    std::size_t bytes = 0;
    bool file = false;
    for (const Part& p : parseMultipart(body, boundary)) {
        if (p.name == "file") {
            file = p.filename == "audio.wav" && p.content.rfind("RIFF", 0) == 0 && p.content.size() >= 44 &&
                   p.content.compare(8, 4, "WAVE") == 0;
            filename = p.filename;
            bytes = p.content.size();
        } else if (p.name == "language" && p.filename.empty()) {
            language = p.content;
        } else if (p.name == "response_format" && p.filename.empty()) {
            format = p.content;
        }
    }
    if (problem.empty() && (!file || language != "de" || format != "json"))
        problem = "Formularfelder";
    fake::appendLog(control, "request " + (boundary.empty() ? "-" : boundary) + " " + filename + " " +
                                 std::to_string(bytes) + " " + language + " " + format);
    if (!problem.empty())
        return respond(fd, 400, "text/plain", "Invalid request");

    std::string text;
    for (const std::string& segment : fake::segments(control))
        text += " " + segment + "\n";
    if (mode == "delay")
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::atoi(fake::value(control, "delay_ms").c_str())));
    if (mode == "refuse")
        return; // closed without an answer
    if (mode == "crash")
        std::abort();
    if (mode == "html")
        return respond(fd, 200, "text/html", "<html><body>Fehler</body></html>");
    if (mode == "garbage")
        return respond(fd, 200, "application/json", std::string("\x01\xff{\"text\"\x00:", 10));
    if (mode == "status500")
        return respond(fd, 500, "application/json", "{\"text\":\"nicht verwenden\"}");
    if (mode == "errorjson")
        return respond(fd, 200, "application/json", "{\"error\":\"failed to read WAV file\"}");
    respond(fd, 200, "application/json", "{\"text\":" + fake::jsonString(text) + "}");
}

} // namespace

int main(int argc, char** argv)
{
    if (!fake::libraryLoaded())
        return 1;
    const auto control = fake::readControl();
    const bool valid = argc == 9 && std::strcmp(argv[1], "-m") == 0 && fake::fileExists(argv[2]) &&
                       std::strcmp(argv[3], "--language") == 0 && std::strcmp(argv[4], "de") == 0 &&
                       std::strcmp(argv[5], "--host") == 0 && std::strcmp(argv[6], "127.0.0.1") == 0 &&
                       std::strcmp(argv[7], "--port") == 0 && std::atoi(argv[8]) > 0 &&
                       fake::stdinIsNullDevice();
    if (!valid) {
        fake::appendLog(control, "server-argumentfehler");
        return 2;
    }
    fake::appendLog(control, "server " + std::to_string(::getpid()) + " " + argv[2] + " " + argv[8]);
    if (fake::value(control, "startup") == "exit") {
        std::fprintf(stderr, "error: failed to initialize whisper context\n");
        return 3;
    }
    std::fprintf(stderr, "whisper_init_from_file_with_params_no_state: loading model from '%s'\n", argv[2]);

    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::atoi(fake::value(control, "listen_delay_ms", "0").c_str())));

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[8])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0) {
        fake::appendLog(control, "server-portfehler");
        std::fprintf(stderr, "\ncouldn't bind to server socket: hostname=127.0.0.1 port=%s\n\n", argv[8]);
        return 1;
    }
    std::fprintf(stderr, "\nwhisper server listening at http://127.0.0.1:%s\n\n", argv[8]);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve(fd);
        ::close(fd);
    }
}
