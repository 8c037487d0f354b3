#!/usr/bin/perl
# The import tables of a Windows binary (PE), read from the file itself: the
# ordinary one and the delay-load one, which objdump -p does not print.
#
#   pe-tables.pl imports FILE         one line per imported name: DLL<TAB>NAME<TAB>import|delay
#                                     (an import by ordinal: #N)
#   pe-tables.pl machine FILE         i386, x86-64, or the machine number
#   pe-tables.pl set-delay-directory FILE NM
#                                     after linking: points the header's delay-import
#                                     entry at the descriptors dlltool's libraries put
#                                     in (found with NM), which GNU ld leaves empty
use strict;
use warnings;
no warnings 'portable';

my ($command, $file, @rest) = @ARGV;
die "usage: pe-tables.pl imports|machine|set-delay-directory FILE [NM]\n" unless $command && $file;

open(my $fh, '<:raw', $file) or die "pe-tables.pl: $file: $!\n";
my $data = do { local $/; <$fh> };
close $fh;

sub u16 { unpack('v', substr($data, $_[0], 2)) }
sub u32 { unpack('V', substr($data, $_[0], 4)) }
sub u64 { my ($lo, $hi) = unpack('VV', substr($data, $_[0], 8)); return $hi * 4294967296 + $lo }

die "pe-tables.pl: $file is no PE image\n" unless length($data) > 0x40 && substr($data, 0, 2) eq 'MZ';
my $pe = u32(0x3c);
die "pe-tables.pl: $file is no PE image\n" unless substr($data, $pe, 4) eq "PE\0\0";
my $machine = u16($pe + 4);
my $sections = u16($pe + 6);
my $optSize = u16($pe + 20);
my $opt = $pe + 24;
my $pe64 = u16($opt) == 0x20b;
my $imageBase = $pe64 ? u64($opt + 24) : u32($opt + 28);
my $dirs = $opt + ($pe64 ? 112 : 96);
my $pointer = $pe64 ? 8 : 4;

my @sect;
for my $i (0 .. $sections - 1) {
    my $s = $opt + $optSize + 40 * $i;
    push @sect, { va => u32($s + 12), vsize => u32($s + 8), raw => u32($s + 20), rawsize => u32($s + 16) };
}
sub offset {  # RVA -> file offset
    my ($rva) = @_;
    for my $s (@sect) {
        my $size = $s->{vsize} > $s->{rawsize} ? $s->{vsize} : $s->{rawsize};
        return $rva - $s->{va} + $s->{raw} if $rva >= $s->{va} && $rva < $s->{va} + $size;
    }
    die sprintf("pe-tables.pl: %s: RVA 0x%x lies in no section\n", $file, $rva);
}
sub cstring { my $o = offset($_[0]); my $end = index($data, "\0", $o); return substr($data, $o, $end - $o) }
sub dir { my ($n) = @_; return (u32($dirs + 8 * $n), u32($dirs + 8 * $n + 4)) }

# The names of one name table (INT) at RVA `table`.
sub names {
    my ($table) = @_;
    my @names;
    for (my $o = offset($table);; $o += $pointer) {
        my $entry = $pe64 ? u64($o) : u32($o);
        last if $entry == 0;
        my $byOrdinal = $pe64 ? $entry >= 2**63 : $entry >= 2**31;
        push @names, $byOrdinal ? '#' . ($entry % 65536) : cstring($entry + 2);
    }
    return @names;
}

if ($command eq 'machine') {
    print $machine == 0x14c ? "i386\n" : $machine == 0x8664 ? "x86-64\n" : sprintf("0x%04x\n", $machine);
} elsif ($command eq 'imports') {
    my ($rva) = dir(1);
    if ($rva) {
        for (my $d = offset($rva);; $d += 20) {
            my ($int, $name, $iat) = (u32($d), u32($d + 12), u32($d + 16));
            last if $name == 0;
            my $dll = cstring($name);
            print "$dll\t$_\timport\n" for names($int || $iat);
        }
    }
    my ($delay, $size) = dir(13);
    if ($delay) {
        for (my $d = offset($delay); $d < offset($delay) + $size; $d += 32) {
            my ($attributes, $name, $int) = (u32($d), u32($d + 4), u32($d + 16));
            last if $name == 0;
            # Attributes 1: the fields are RVAs (the only form Windows and dlltool use).
            die "pe-tables.pl: $file: a delay-load descriptor with addresses, not RVAs\n" unless $attributes & 1;
            my $dll = cstring($name);
            print "$dll\t$_\tdelay\n" for names($int);
        }
    }
} elsif ($command eq 'set-delay-directory') {
    my ($nm) = @rest;
    die "usage: pe-tables.pl set-delay-directory FILE NM\n" unless $nm;
    my @found = sort { $a <=> $b } map { /^([0-9a-fA-F]+)\s+\S\s+_*DELAY_IMPORT_DESCRIPTOR_/ ? hex($1) : () } `"$nm" "$file"`;
    die "pe-tables.pl: $nm could not read $file\n" if $?;
    exit 0 unless @found;
    # One table: the descriptors side by side, then an empty one.
    for my $i (1 .. $#found) {
        die sprintf("pe-tables.pl: %s: the delay-load descriptors are not side by side (0x%x, 0x%x)\n",
                    $file, $found[$i - 1], $found[$i]) unless $found[$i] == $found[$i - 1] + 32;
    }
    my $first = $found[0] - $imageBase;
    my $end = offset($first) + 32 * @found;
    die "pe-tables.pl: $file: no empty descriptor ends the delay-load table\n"
        unless substr($data, $end, 32) eq "\0" x 32;
    open(my $out, '+<:raw', $file) or die "pe-tables.pl: $file: $!\n";
    seek($out, $dirs + 8 * 13, 0);
    print $out pack('VV', $first, 32 * (@found + 1));
    close $out or die "pe-tables.pl: $file: $!\n";
} else {
    die "pe-tables.pl: unknown command $command\n";
}
