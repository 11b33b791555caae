// Parameter-list benchmark: "getParams" of the 2,000-parameter fixture ("VB Many Params") through the running
// bridge, and whether the bridge's message thread stays responsive meanwhile. A second connection sends
// "getState" (answered on the message thread) one after another while the list is gathered; the longest
// of those round trips, against the longest at rest, shows how long the list held the message thread at
// a time (the list is gathered in slices of at most 8 ms; one 60 Hz frame is 16.7 ms), and the bridge's
// log says how many slices the last list took and how long the longest was.
// Run: scripts/isolated.sh scripts/with-stack.sh build/bench/params_bench   (VB_BENCH_RUNS=N: N lists)
#include "BridgeProcess.h"
#include "FixturePaths.h"
#include "TempHome.h"
#include "WireHelpers.h"
#include "WsTestClient.h"
#include <juce_events/juce_events.h>
#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

namespace
{
double now() { return juce::Time::getMillisecondCounterHiRes(); }

/** Round trips of "getState" on via until stop is set; returns them in ms. */
std::vector<double> pingUntil (WsTestClient& via, const std::atomic<bool>& stop)
{
    std::vector<double> trips;
    const auto ping = WireHelpers::request ({ { "type", "getState" }, { "sessionId", "nobody" } });
    while (! stop)
    {
        const auto sent = now();
        via.sendText (ping);
        if (! via.readType ("state", 10000).isText())
            break;
        trips.push_back (now() - sent);
    }
    return trips;
}

double maxOf (const std::vector<double>& values) { return values.empty() ? -1 : *std::max_element (values.begin(), values.end()); }
}

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto runs = juce::jmax (1, juce::SystemStats::getEnvironmentVariable ("VB_BENCH_RUNS", "3").getIntValue());

    TempHome home;
    home.installPlugin (juce::File (vb::fixtures::manyParamsBundle));
    BridgeProcess bridge (home.path(), { { "BRIDGE_NO_PLAYER", "1" } });
    if (! bridge.startAndWaitUntilServing() || ! bridge.waitForLog (juce::String::fromUTF8 ("Scan finished \xe2\x80\x94 "), 300000))
        return std::cout << "the bridge did not start or finish its scan\n", 1;

    WsTestClient client, pinger;
    if (! client.connect (41890) || ! pinger.connect (41890))
        return std::cout << "no connection to the bridge\n", 1;
    const auto pluginId = WireHelpers::pluginIdIn (client, "VB Many Params");
    client.sendText (WireHelpers::request ({ { "type", "load" }, { "sessionId", "many" }, { "pluginId", pluginId } }));
    if (! (bool) juce::JSON::parse (juce::String (client.readType ("loaded", 30000).data))["ok"])
        return std::cout << "VB Many Params did not load\n", 1;
    client.expectMessageBytes (4 << 20);

    // At rest: one second of round trips.
    std::atomic<bool> stop { false };
    std::vector<double> rest;
    std::thread restPings ([&] { rest = pingUntil (pinger, stop); });
    juce::Thread::sleep (1000);
    stop = true;
    restPings.join();

    std::vector<double> listMs, busyTrips;
    int count = 0;
    for (int run = 0; run < runs; ++run)
    {
        stop = false;
        std::vector<double> trips;
        std::thread pings ([&] { trips = pingUntil (pinger, stop); });
        juce::Thread::sleep (50);
        const auto sent = now();
        client.sendText (WireHelpers::request ({ { "type", "getParams" }, { "sessionId", "many" } }));
        const auto frame = client.readType ("params", 60000);
        listMs.push_back (now() - sent);
        stop = true;
        pings.join();
        if (const auto* list = juce::JSON::parse (juce::String (frame.data))["params"].getArray())
            count = list->size();
        busyTrips.insert (busyTrips.end(), trips.begin(), trips.end());
    }

    std::sort (listMs.begin(), listMs.end());
    std::cout << "getParams of " << count << " parameters (" << runs << " runs): median " << listMs[listMs.size() / 2]
              << " ms, fastest " << listMs.front() << " ms, slowest " << listMs.back() << " ms\n";
    std::cout << "the bridge's own account of the last: "
              << bridge.log().fromLastOccurrenceOf ("getParams: ", false, false).upToFirstOccurrenceOf ("\n", false, false) << "\n";
    std::cout << "message-thread round trips (\"getState\") meanwhile: " << busyTrips.size() << ", longest "
              << maxOf (busyTrips) << " ms; at rest: " << rest.size() << " in 1 s, longest " << maxOf (rest)
              << " ms; one 60 Hz frame: 16.7 ms\n";
    return 0;
}
