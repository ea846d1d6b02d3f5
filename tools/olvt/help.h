// olvt's help: "olvt help [COMMAND...]", the global options under every command's help, the
// parser's messages in olvt's words, and the man page made from the command definitions.
#ifndef OLVT_HELP_H
#define OLVT_HELP_H

#include <string>

#include "common.h"

namespace CLI {
class ParseError;
}

namespace olvt {

void AddHelpCommand(CLI::App& app, Commands& commands);
// Called once every command is defined: each subcommand's help lists the global options.
void FinishHelp(CLI::App& app);
// "card command": the subcommands the parser chose, or "" for none.
std::string ParsedCommandName(CLI::App& app);
std::string ParseErrorMessage(CLI::App& app, const CLI::ParseError& error);
// The man page, troff, from the command definitions.
std::string ManPage(CLI::App& app);

} // namespace olvt

#endif
