#!/usr/bin/perl
# Writes tiny-country.mmdb: 192.0.2.0/24 and 2001:db8::/32 in "US", 198.51.100.0/24 in "de"
# (lower case, as a damaged database might hold it), nothing else. These are documentation
# networks, which the writer drops unless told to keep reserved ones.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    remove_reserved_networks => 0,
    database_type         => 'Test-Country',
    languages             => ['en'],
    description           => { en => 'tiny country database for tests' },
    map_key_type_callback => sub { $_[0] eq 'iso_code' ? 'utf8_string' : 'map' },
);
$tree->insert_network('::192.0.2.0/120',  { country => { iso_code => 'US' } });
$tree->insert_network('2001:db8::/32',    { country => { iso_code => 'US' } });
$tree->insert_network('::198.51.100.0/120', { country => { iso_code => 'de' } });
open my $fh, '>:raw', $ARGV[0] // 'tiny-country.mmdb' or die;
$tree->write_tree($fh);
close $fh;
