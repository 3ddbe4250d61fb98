#pragma once
// The desktop's proxy settings (GSettings "org.gnome.system.proxy" through GIO), reduced to the
// three values the detection works on. Read afresh on every call; nothing is cached.
#include <string>

#include "net/proxy.h"

namespace tekamo {

struct ProxyEndpoint {
    std::string host;
    int port = 0;
};

// "https=host:port;http=host:port"; an endpoint without a host or a port is left out, and an
// IPv6 address is put in brackets so its colons do not read as a port.
std::string desktop_proxy_server_text(const ProxyEndpoint& https, const ProxyEndpoint& http);

// The switch is mode "manual"; a missing schema or key, or a key of an unexpected type, reads
// as no proxy (opening a schema that is not installed would abort the process).
DesktopProxySettings read_desktop_proxy_settings();

}  // namespace tekamo
