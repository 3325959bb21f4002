// The service's entry point: reads the command line and the configuration,
// runs the start-up sequence with its fatal checks, detaches as a daemon when
// asked, writes the PID file, handles SIGHUP, SIGTERM and SIGINT, and serves
// the HTTP API until a graceful shutdown.
//
//   int main(int argc, char** argv) { return qorin::main(argc, argv); }
//
// Exit statuses: 0 after a normal shutdown and for --version / --help; 1 for
// a fatal start-up error (a missing --config file, configuration errors, no
// users or keys, no aliases, a failed container-engine, image or TLS check, a
// PID file that cannot be written or that a running service holds, a server
// that cannot start); 2 for a command-line syntax error. With --daemon the
// command that was started ends once the detached service listens (0) or
// once its start has failed (1, the reason on its standard error).
//
// Start-up problems go to standard error behind "ERROR: ", "WARNING: " or
// "CONFIG ERROR: "; once logging is configured, fatal check errors are also
// logged. One error, a --config file that does not exist, is also appended
// as a plain line to the default application log, "/var/log/qorin/app.log",
// whatever the configuration or the environment would say.
//
// Thread contract: call once, on the process's main thread, before any other
// thread exists (the daemon fork needs a single-threaded process).
#pragma once

namespace qorin {

// Runs the service with the process's command line. Returns the exit status
// when the service ends normally (0 after shutdown) or the command line asks
// for an early end (--version and --help: 0; a syntax error: 2, after the
// usage and the error have been printed on standard error); a fatal start-up
// error ends the process itself with status 1. `argv` holds `argc` arguments,
// argv[0] naming the program; the values of --logs-api-key and
// --health-api-key are overwritten in place once read, so other users of the
// machine cannot read them from the process's command line.
int main(int argc, char** argv);

}  // namespace qorin
