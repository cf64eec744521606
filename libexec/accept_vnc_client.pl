#!/usr/bin/perl
# Decides, for each viewer that connects to the Screen Sharing server, whether
# it may go on: x11vnc runs it (-accept) as the user the server runs as, before
# the viewer sees anything of the RFB exchange. Exit status 0 lets the viewer
# in, anything else turns it away.
#
# A viewer is let in only when the socket at its end of the connection belongs
# to that same user: the shared desktop is reachable from the sharing user's own
# processes alone (the agent's proxy and probe), whoever else on this machine
# knows the VNC password. The kernel is asked for that one socket by the
# connection's endpoints (its socket diagnostics, not the whole TCP table: x11vnc
# runs one check at a time, and its cost must not grow with the sockets other
# users open), which x11vnc passes in RFB_CLIENT_IP, RFB_CLIENT_PORT and
# RFB_SERVER_PORT (its RFB_SERVER_IP reads 0.0.0.0, so the server's address is
# its loopback one).
#
# Installed root-owned beside the Screen Sharing helper, which names it by its
# fixed path; it takes no arguments and asks nothing else of the kernel, through
# the root-owned reader beside it (CorvaneTcpTable.pm).
use strict;
use warnings;
use Socket qw(inet_pton AF_INET AF_INET6);
# The TCP socket reader, from this root-owned folder only.
use FindBin ();
use lib $FindBin::RealBin;
use CorvaneTcpTable qw(unmapped tcp_connection);

sub refuse { print STDERR "accept_vnc_client: $_[0]\n"; exit 1; }

sub address_bytes {
    my ($text) = @_;
    return undef unless defined $text;
    my $bytes = $text =~ /:/ ? inet_pton(AF_INET6, $text) : inet_pton(AF_INET, $text);
    return defined $bytes ? unmapped($bytes) : undef;
}

sub port_of {
    my ($text) = @_;
    return undef unless defined $text && $text =~ /^\d{1,5}$/ && $text > 0 && $text < 65536;
    return $text + 0;
}

my $client = address_bytes($ENV{RFB_CLIENT_IP});
my $client_port = port_of($ENV{RFB_CLIENT_PORT});
my $server_port = port_of($ENV{RFB_SERVER_PORT});
refuse('no usable client address from x11vnc') unless defined $client && defined $client_port && defined $server_port;
# The server listens on loopback only, one address of each family.
my $server = length($client) == 4 ? inet_pton(AF_INET, '127.0.0.1') : inet_pton(AF_INET6, '::1');

# The viewer's socket: its local end is the client's, its remote end the
# server's. Only a socket that a process holds has an owner to judge.
my $socket = tcp_connection($client, $client_port, $server, $server_port);
refuse("cannot ask the kernel for the viewer's socket: $!") unless $socket || $!{ENOENT};
refuse("no socket of this machine is at $ENV{RFB_CLIENT_IP} port $client_port")
    unless $socket && $socket->{state} eq 'owned' && $socket->{inode} != 0;
refuse("the viewer at $ENV{RFB_CLIENT_IP} port $client_port belongs to user $socket->{uid}, not to user $<")
    unless $socket->{uid} == $<;
exit 0;
