/*
 * Runs the fault server script under Python as a child process and drives it over HTTP. The
 * constructor reads the script's first output line, "PORT n", to learn which port it bound. Each
 * later control call is an HTTP request to /_fault/<what> on that port through Control, which
 * throws on any status other than 200. Requests parses the recorded requests from JSON into
 * Request values, and Quote escapes text for rule JSON.
 */
#include "tests/support/FaultServer.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#ifndef NORVALE_FAULTSERVER_SCRIPT
#error "NORVALE_FAULTSERVER_SCRIPT must name tools/faultserver/faultserver.py"
#endif
#ifndef NORVALE_PYTHON3
#define NORVALE_PYTHON3 "/usr/bin/python3"
#endif

namespace Norvale {
namespace Test {

namespace {

// Compares ASCII letters without regard to case. The cast to unsigned char keeps tolower defined
// for bytes above 0x7f.
bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

bool FaultServer::Request::Has(const std::string& name) const
{
    // With duplicate header names, Header returns the first value.
    for (const auto& h : headers)
        if (SameName(h.first, name))
            return true;
    return false;
}

std::string FaultServer::Request::Header(const std::string& name) const
{
    for (const auto& h : headers)
        if (SameName(h.first, name))
            return h.second;
    return "";
}

FaultServer::FaultServer()
{
    // "-u" turns off Python's output buffering, so the PORT line reaches the pipe immediately.
    // "--port 0" leaves the choice of port to the script.
    mProcess.reset(new ChildProcess({NORVALE_PYTHON3, "-u", NORVALE_FAULTSERVER_SCRIPT, "--port", "0"}, "", "", true));
    std::string line;
    // After a time-out, line is empty and the message shows ''. compare also works on lines
    // shorter than five characters.
    if (!mProcess->ReadLine(line, 15000) || line.compare(0, 5, "PORT ") != 0)
        throw std::runtime_error("fault server did not start: '" + line + "'");
    // Example: "PORT 41234" gives 41234. std::stoi throws if no number follows.
    mPort = std::stoi(line.substr(5));
}

FaultServer::~FaultServer()
{
    // The ChildProcess destructor stops the script with SIGTERM, then SIGKILL, and reaps it.
    mProcess.reset();
}

std::string FaultServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

std::string FaultServer::Control(const std::string& method, const std::string& what, const std::string& body) const
{
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(mPort));
    // Ten seconds bounds a server that hangs instead of hanging the test.
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(method, "/_fault/" + what, Poco::Net::HTTPMessage::HTTP_1_1);
    // The length is sent even when the body is empty, as 0, so the server knows no body follows.
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    request.setContentType("application/json");
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    std::string answer;
    Poco::StreamCopier::copyToString(in, answer);
    // The server's answer text is put in the exception so the cause shows up in the test output.
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
        throw std::runtime_error("fault server refused " + what + ": " + answer);
    return answer;
}

void FaultServer::Route(const std::string& ruleJson)
{
    Control("POST", "route", ruleJson);
}

void FaultServer::Reset()
{
    Control("POST", "reset", "");
}

std::vector<FaultServer::Request> FaultServer::Requests() const
{
    std::istringstream text(Control("GET", "requests", ""));
    boost::property_tree::ptree tree;
    // The answer must be a JSON array of objects; read_json throws on malformed text.
    boost::property_tree::read_json(text, tree);
    std::vector<Request> requests;
    for (const auto& item : tree)
    {
        Request r;
        // Each get throws if the key is missing, so a malformed record fails the whole call.
        r.connection = item.second.get<int>("conn");
        r.index = item.second.get<int>("index");
        r.method = item.second.get<std::string>("method");
        r.target = item.second.get<std::string>("target");
        r.path = item.second.get<std::string>("path");
        // Each header is a two-element JSON array [name, value]. In a ptree, its first child holds
        // the name and the second the value.
        for (const auto& field : item.second.get_child("headers"))
        {
            auto it = field.second.begin();
            const std::string name = it->second.get_value<std::string>();
            ++it;
            r.headers.emplace_back(name, it->second.get_value<std::string>());
        }
        requests.push_back(std::move(r));
    }
    return requests;
}

std::vector<FaultServer::Request> FaultServer::RequestsFor(const std::string& path) const
{
    std::vector<Request> found;
    // Requests returns a fresh vector, so its elements can be moved out.
    for (auto& r : Requests())
        if (r.path == path)
            found.push_back(std::move(r));
    return found;
}

std::string FaultServer::Quote(const std::string& text)
{
    std::string out = "\"";
    for (const unsigned char c : text)
    {
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20)
            {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c); // NOLINT(cert-err33-c): 6 characters fit
                out += escaped;
            }
            else
                out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace Test
} // namespace Norvale
