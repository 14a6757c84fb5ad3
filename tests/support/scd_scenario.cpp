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

}  // namespace testutil
