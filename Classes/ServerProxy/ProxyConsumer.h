#pragma once

#include "DataConsumer.h"

class TCPConnection;

// A consumer that forwards every byte it has parsed, unchanged, to a client
// connection.
class ProxyConsumer : public DataConsumer {
public:
    // Sends a non-empty piece to the client (encrypted there when its
    // encryption is on); printed to the console as "proxy sent %d".
    void passThrough(const char* bytes, int length);

    TCPConnection* client() const { return _client; }
    // Not owned.
    void setClient(TCPConnection* client) { _client = client; }

protected:
    // Called for every forwarded piece; for observers in tests and tools.
    virtual void didPassThrough(const char* bytes, int length)
    {
        (void)bytes;
        (void)length;
    }

private:
    TCPConnection* _client = nullptr;
};
