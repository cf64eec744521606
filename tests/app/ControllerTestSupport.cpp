// The engine's headers go before any Qt header: Qt's "emit" keyword would
// otherwise rewrite the signal library's member of that name.
#include "EngineTestSupport.h"
#include "JingleEngine.h"

#include "ControllerTestSupport.h"

namespace corvane::test {

bool engineThreadBarrier(JingleClient& client)
{
    JingleEngine* engine = client.engineForTesting();
    if (!engine || !engine->GetJingleThread())
        return false;
    EXPECT_TRUE(engineBarrier(*engine, 0, std::chrono::seconds(30)));
    return true;
}

} // namespace corvane::test
