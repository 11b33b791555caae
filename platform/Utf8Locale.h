#pragma once

/*  Makes the C library's character handling UTF-8 before any window is made.

    A program starts in the "C" locale, in which Xlib's text conversion drops every character outside
    ASCII: JUCE's window titles on Linux would lose the em dash of "Foo — Vellumark Bridge". Only the
    character-type category is changed (numbers keep their '.'), to the user's own UTF-8 locale when they
    have one, else to C.UTF-8. Does nothing on systems whose windows take Unicode titles directly.
    Message thread, once at start-up.
*/
class Utf8Locale
{
public:
    static void install();
};
