// norvale-publish: one release from a payload folder to a static site.
//
//   norvale-publish --sku SKU --version VERSION --name NAME --base-url URL
//                   --key PRIVATE_KEY --site DIR
//                   [--os-min VERSION] [--os-max VERSION]
//                   [--release-notes URL] [--product-page URL]
//                   [--folder FOLDER] [--deltas N] PAYLOAD_DIR
//
// PAYLOAD_DIR holds the product's files named relative to the install target
// (PAYLOAD_DIR/opt/x installs as TARGET/opt/x). The product is one folder,
// FOLDER (relative to the payload), or else the deepest folder that holds
// everything in it; nothing may lie outside it, and a payload with a file at
// its top is refused. The install replaces that folder as a whole. The package is signed with
// PRIVATE_KEY (made by `norvale-sign keygen`); the helper must trust its public
// key. URL is where DIR is served from. Deltas from the last N earlier releases
// of the product folder in DIR's index are written too (default 3, 0 for none).
// See Publish.h for what is written.
// Status: 0 once the release is published, 1 when it is not (the reason on
// standard error; nothing was changed), 2 on bad arguments.

#include "tools/publish/Publish.h"

#include <iostream>
#include <map>
#include <string>

namespace {
constexpr const char* kProgram = "norvale-publish";

int Usage(const std::string& problem = "")
{
    if (!problem.empty())
        std::cerr << kProgram << ": " << problem << "\n";
    std::cerr << "usage: " << kProgram
              << " --sku SKU --version VERSION --name NAME --base-url URL --key PRIVATE_KEY --site DIR\n"
              << "       [--os-min VERSION] [--os-max VERSION] [--release-notes URL] [--product-page URL]\n"
              << "       [--folder FOLDER] [--deltas N] PAYLOAD_DIR\n";
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    using Norvale::Publish::Release;
    Release release;
    const std::map<std::string, std::string Release::*> options{
        {"--sku", &Release::sku},
        {"--version", &Release::version},
        {"--name", &Release::name},
        {"--base-url", &Release::baseUrl},
        {"--key", &Release::privateKeyFile},
        {"--site", &Release::siteDir},
        {"--os-min", &Release::osMin},
        {"--os-max", &Release::osMax},
        {"--release-notes", &Release::releaseNotesUrl},
        {"--product-page", &Release::productPage},
        {"--folder", &Release::folder},
    };
    std::string deltas;
    std::map<std::string, bool> given;
    bool payloadGiven = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        const auto option = options.find(word);
        if (word == "--deltas")
        {
            if (i + 1 >= argc)
                return Usage(word + " needs a value");
            if (given[word])
                return Usage(word + " is given twice");
            given[word] = true;
            deltas = argv[++i];
            if (deltas.empty() || deltas.size() > 3 || deltas.find_first_not_of("0123456789") != std::string::npos)
                return Usage("--deltas needs a number from 0 to 999");
            release.deltas = std::stoi(deltas);
        }
        else if (option != options.end())
        {
            if (i + 1 >= argc)
                return Usage(word + " needs a value");
            if (given[word])
                return Usage(word + " is given twice");
            given[word] = true;
            release.*(option->second) = argv[++i];
        }
        else if (word.size() > 1 && word[0] == '-')
            return Usage("unknown option " + word);
        else if (payloadGiven)
            return Usage("one payload folder only");
        else
        {
            release.payloadDir = word;
            payloadGiven = true;
        }
    }
    for (const char* required : {"--sku", "--version", "--name", "--base-url", "--key", "--site"})
    {
        if (!given[required])
            return Usage(std::string(required) + " is required");
    }
    if (!payloadGiven)
        return Usage("the payload folder is required");

    Norvale::Publish::Published published;
    std::string error;
    if (!Norvale::Publish::PublishRelease(release, published, error))
    {
        std::cerr << kProgram << ": " << error << "\n";
        return 1;
    }
    std::cout << "published " << release.sku << " " << release.version << "\n"
              << "image: " << published.imagePath << " (" << published.size << " bytes, MD5 " << published.md5 << ")\n"
              << "catalogue: " << published.cataloguePath << "\n"
              << "permalink: " << published.permalink << "\n";
    for (const auto& delta : published.deltas)
        std::cout << "delta from " << delta.fromVersion << ": " << delta.imagePath << " (" << delta.size
                  << " bytes, MD5 " << delta.md5 << ")\n";
    for (const auto& note : published.notes)
        std::cout << note << "\n";
    std::cout << "index: " << published.indexPath << "\n"
              << "signed by the public key: " << published.publicKey << "\n";
    return 0;
}
