#include "scd_scenario.h"

#include "sim_client.h"

#include <cstdio>

namespace testutil {

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string CardScenario(const std::vector<std::pair<std::string, std::string>> &keyFiles,
                         const std::vector<CardObject> &objects, bool pending, const std::string &extra)
{
    std::string keys;
    for (const auto &[name, file] : keyFiles) {
        bool generate = file.rfind("generate:", 0) == 0;
        keys += (keys.empty() ? "" : ", ") + JsonString(name) + ": {" + (generate ? "\"generate\": " : "\"file\": ") +
                JsonString(generate ? file.substr(9) : file) + "}";
    }
    std::string list;
    for (const CardObject &o : objects) {
        list += list.empty() ? "" : ",\n";
        list += "{\"class\": \"public\", \"key\": " + JsonString(o.key) + ", \"KeyId\": " + JsonString(o.keyId) +
                ", \"KeyContext\": " + JsonString(o.context) + ", \"Label\": " + JsonString(o.label) +
                ", \"EnvironmentType\": " + std::to_string(o.environment);
        if (!o.members.empty())
            list += ", " + o.members;
        else if (o.context == "encryption")
            list += ", \"Encipherment\": true";
        else if (o.context == "authentication")
            list += ", \"Authentication\": true";
        else
            list += ", \"Signing\": true";
        if (!o.createdOn.empty())
            list += ", \"CreatedOn\": " + JsonString(o.createdOn);
        list += "}";
    }
    return "{\"tokens\": [{\"user\": \"alice\", \"access_token\": \"AT-SCD\"}],\n\"keys\": {" + keys +
           "},\n\"objects\": {\"alice\": {\"objects\": [\n" + list + "], \"pending\": " +
           (pending ? "true" : "false") + "}}" + extra + "}";
}

void ConfigureScdForSim(const SimServer &sim)
{
    SetUserValues("scd", {{"Auth Server Url", sim.url("vavared/")},
                          {"Hsm Server Url", sim.url("dezeve/")},
                          {"CA Trust", sim.ca_path()},
                          {"Access Token", "AT-SCD"}});
}

std::vector<std::vector<std::string>> ScdReplies(const std::string &out)
{
    const std::string greeting = kScdGreeting;
    std::vector<std::vector<std::string>> replies(1);
    size_t start = out.rfind(greeting, 0) == 0 ? greeting.size() : 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.rfind("S DEVINFO_STATUS ", 0) == 0)
            continue;
        replies.back().push_back(line);
        if (line == "OK" || line.rfind("ERR ", 0) == 0 || line.rfind("INQUIRE ", 0) == 0)
            replies.emplace_back();
    }
    if (replies.back().empty())
        replies.pop_back();
    return replies;
}

std::string ScdUnescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string ScdDataOf(const std::vector<std::string> &reply)
{
    std::string data;
    for (const std::string &line : reply)
        if (line.rfind("D ", 0) == 0)
            data += ScdUnescape(line.substr(2));
    return data;
}

std::string JoinLines(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

}  // namespace testutil
