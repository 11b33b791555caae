// ConnectionState: identity of one accepted TCP connection (id, remote address).
// WebSocketServer creates one on its accept thread for every connection it admits, in order of accept,
// and hands it to the owner's connection callback (on the connection's own thread) next to the WebSocket.
// Immutable after construction, so any thread may read it. The only shared state is the process-wide id
// counter, an atomic: ids are "0", "1", "2", ... in order of construction.
#pragma once

#include <string>

namespace ws
{

class ConnectionState
{
public:
    ConnectionState(std::string remoteIp, int remotePort); // takes the next id

    const std::string& getId() const { return id_; }
    const std::string& getRemoteIp() const { return remoteIp_; }
    int getRemotePort() const { return remotePort_; }

private:
    std::string id_;
    std::string remoteIp_;
    int remotePort_;
};

} // namespace ws
