// Test program for the IPC tests, so that a peer can run as another user:
//   ipc_probe send SERVICE PRIVILEGED(0|1) TIMEOUT_MS MESSAGE
//       one request through the IPC client; prints "code=N reply=TEXT".
//   ipc_probe sendfile SERVICE PRIVILEGED(0|1) TIMEOUT_MS KEY PATH MESSAGE
//       the same, with PATH opened here and attached under KEY.
//   ipc_probe serve SOCKET_PATH
//       an echo service; prints "ready", then "request TEXT" for each request, "fd KEY CONTENT"
//       for each descriptor sent with it and, when TEXT is an absolute path, "open TEXT ok" or
//       "open TEXT denied" for its own attempt to open it; ends when its standard input closes.

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "interprocess/src/mac/IPCClient_mac.h"
#include "platform/ipc/linux/UnixService.h"

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "send" && argc == 6)
    {
        Norvale::IPC::IPCClient client("probe", argv[2], static_cast<unsigned>(std::stoul(argv[4])),
                                       std::string(argv[3]) == "1");
        std::string reply;
        auto code = client.SyncSendWithReply(argv[5], reply);
        std::cout << "code=" << code.GetValue() << " reply=" << reply << std::endl;
        return 0;
    }
    if (mode == "sendfile" && argc == 8)
    {
        Norvale::IPC::IPCClient client("probe", argv[2], static_cast<unsigned>(std::stoul(argv[4])),
                                       std::string(argv[3]) == "1");
        const int fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            std::cout << "cannot open " << argv[6] << std::endl;
            return 1;
        }
        std::string reply;
        auto code = client.SyncSendWithReply(argv[7], {{argv[5], fd}}, reply);
        ::close(fd);
        std::cout << "code=" << code.GetValue() << " reply=" << reply << std::endl;
        return 0;
    }
    if (mode == "serve" && argc == 3)
    {
        using namespace Norvale::Platform::IPC;
        ServiceHost::Callbacks callbacks;
        callbacks.request = [](ServiceHost& host, const ServiceHost::Request& request) {
            std::string text;
            request.message.GetData("message", text);
            std::cout << "request " << text << std::endl;
            for (const auto& entry : request.message.Entries())
            {
                if (entry.second.type == Dictionary::Type::kFileDescriptor)
                {
                    char content[256];
                    const ssize_t n = ::pread(*entry.second.descriptor, content, sizeof(content), 0);
                    std::cout << "fd " << entry.first << " " << std::string(content, n > 0 ? n : 0) << std::endl;
                }
            }
            if (!text.empty() && text[0] == '/')
            {
                const int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
                std::cout << "open " << text << (fd >= 0 ? " ok" : " denied") << std::endl;
                if (fd >= 0)
                    ::close(fd);
            }
            Dictionary reply;
            reply.SetData("message", text.data(), text.size());
            host.Reply(request, reply);
        };
        ServiceHost host(argv[2], callbacks);
        std::string error;
        if (!host.Start(error))
        {
            std::cout << "error " << error << std::endl;
            return 1;
        }
        std::cout << "ready" << std::endl;
        char buffer[64];
        while (::read(0, buffer, sizeof(buffer)) > 0)
        {
        }
        host.Stop();
        return 0;
    }
    std::cerr
        << "usage: ipc_probe send SERVICE PRIVILEGED TIMEOUT_MS MESSAGE | sendfile SERVICE PRIVILEGED TIMEOUT_MS KEY PATH MESSAGE | serve SOCKET_PATH\n";
    return 2;
}
