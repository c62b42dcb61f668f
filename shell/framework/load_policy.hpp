// What a page of the application may load, in two independent layers: the web view's content
// filter, which WebKit applies beneath the page to every load whatever the document holds, and
// the content-security policy sent with each HTML file. A suggestion is the chat model's text and
// may carry any markup; neither layer trusts the page to keep it harmless.
#pragma once

#include <string>
#include <string_view>

#include "config.hpp"

namespace fw {

// The content filter's rules, as WebKit's content-rule JSON: every load is blocked except those of
// the application's own origins (and blob: addresses they made), the engine's HTTP base and its
// socket. WebKit never filters data: addresses; the policy keeps them to images.
std::string content_filter_rules(const Context& context);

// The content-security policy of the HTML file at `html_path`: scripts from the page itself (and
// its script hashes), connections to the engine, images from the page and data:/blob:, styles from
// the page and inline (the diagram renderer writes style elements and attributes), and nothing
// else: no media, objects, frames, workers, fonts of others, form targets or base address.
std::string content_security_policy(const Context& context, std::string_view html_path);

// True when the filter lets a page of the application load `url`: the rules' meaning in plain
// code, for the shell's log lines.
bool may_load(const Context& context, std::string_view url);

// The message handler, in the bridge's script world, that hears of what the page was refused.
inline constexpr std::string_view kRefusalHandler = "parlavox-refused";
// The script for that world. It keeps links (of every kind: HTML, SVG, MathML) and forms from
// starting a navigation at all (WebKit opens a connection to a link's server while it still asks
// whether to follow it), and file inputs of an answer from opening the file chooser. It posts
// "link URL" for each link it stopped, "chooser file" for each file chooser, "load URL" for every
// load the policy refused and for every element whose address failed to load; the shell logs
// the refused ones by their origin alone.
// WebKit tells the application nothing of what its content filter blocks, so an element's failure
// is how a filtered load shows.
std::string_view guard_script();

}  // namespace fw
