/*
 * Closes the editor, then hands the instance on.
 */
#include "PluginSession.h"
#include "PluginSessions.h"

PluginSession::~PluginSession()
{
    if (instance == nullptr)
        return;

    instance->closeEditor();
    // Without an owner, the instance dies with the session.
    if (owner != nullptr)
        owner->instanceLeft (std::move (instance), fragile);
}
