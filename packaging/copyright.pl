#!/usr/bin/perl
# Writes the package's copyright file in Debian's machine-readable format (copyright-format
# 1.0): the command's own licence, taken from LICENSE, then, for each codec library linked in
# statically, the paragraphs of the copyright file that Debian ships with it. Their Files
# patterns are put under the library's name (libgd/*, libjpeg-turbo/*: paths in its source
# tree), and a licence name that two of them define with different texts gets the library's
# name after a tilde, so that every name still means one text. Checks the result before
# writing it.
#
#   copyright.pl OUTPUT LICENSE CONTACT [NAME DEV_PACKAGE FALLBACK_VERSION COPYRIGHT_FILE]...
#
# The version named for a library is the installed DEV_PACKAGE's (whose archive was linked
# in), asked of dpkg when this runs, or FALLBACK_VERSION if dpkg does not know the package.
# A DEV_PACKAGE of the form source:NAME says that the library was compiled here from
# Debian's source package NAME, of version FALLBACK_VERSION, whose debian/copyright
# COPYRIGHT_FILE is; source+patch:NAME, the same with this project's patch to it (libgd's
# gd.c, libjpeg-turbo's IDCT).
use strict;
use warnings;

my ($output, $license_file, $contact, @libraries) = @ARGV;
die "usage: copyright.pl OUTPUT LICENSE CONTACT [NAME DEV_PACKAGE FALLBACK_VERSION COPYRIGHT_FILE]...\n"
    if !defined $contact || @libraries % 4 != 0;

sub slurp {
    my ($path) = @_;
    open my $in, '<:raw', $path or die "copyright.pl: can't read $path: $!\n";
    local $/;
    return scalar <$in>;
}

# The paragraphs of a deb822 file, each a list of [field, value] with continuation lines
# kept as they are (value lines after the first start with a space or a tab).
sub paragraphs {
    my ($text, $path) = @_;
    my @result;
    for my $block (split /\n(?:[ \t]*\n)+/, $text) {
        next if $block =~ /\A\s*\z/;
        my @fields;
        for my $line (split /\n/, $block) {
            if ($line =~ /\A[ \t]/) {
                die "copyright.pl: $path: a continuation line before any field\n" if !@fields;
                $fields[-1][1] .= "\n$line";
            } elsif ($line =~ /\A([^\s:][^:]*):[ \t]*(.*)\z/) {
                push @fields, [$1, $2];
            } else {
                die "copyright.pl: $path: not a field: $line\n";
            }
        }
        push @result, \@fields;
    }
    return @result;
}

sub field {
    my ($paragraph, $name) = @_;
    for (@$paragraph) { return $_->[1] if lc $_->[0] eq lc $name }
    return undef;
}

# The licence names that a License field's first line refers to: "A or B", "A and B",
# "A, B", "A with X exception".
sub licence_names {
    my ($first_line) = @_;
    my @names;
    for my $part (split /\s+(?:or|and)\s+|\s*,\s*/i, $first_line) {
        $part =~ s/\s+with\s+.*\z//i;
        push @names, $part if $part ne '';
    }
    return @names;
}

sub normalised { my ($text) = @_; $text =~ s/\s+/ /g; $text =~ s/\A | \z//g; return $text }

# The command's own licence: LICENSE's text after its copyright line, as a field value.
my $mit = slurp($license_file);
$mit =~ s/\A.*?^Copyright[^\n]*\n\s*//ms or die "copyright.pl: no copyright line in $license_file\n";
$mit =~ s/\s+\z//;
my $mit_value = join "\n", map { $_ eq '' ? ' .' : " $_" } split /\n/, $mit;

my @out = ([
    ['Format', 'https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'],
    ['Upstream-Name', 'picratio'],
    ['Upstream-Contact', $contact],
]);
sub installed_version {
    my ($package, $fallback) = @_;
    open my $query, '-|', 'dpkg-query', '-W', '-f=${Version}', $package or return $fallback;
    my $version = do { local $/; <$query> } // '';
    close $query or return $fallback;
    return $version ne '' ? $version : $fallback;
}

# What is compiled of each library, and this project's patch to it.
my %compiled = (
    libgd => ['JPEG support only',
        "   and with this project's patch to its src/gd.c (a faster gdImageCopyResampled",
        "   giving the same pixels; gd-resample.patch in picratio's source, under",
        "   libgd's licence)"],
    'libjpeg-turbo' => ['its static library only',
        "   and with this project's patch to its 8x8 IDCT (the same samples from damaged",
        "   pictures on every processor; idct-guard.patch in picratio's source, under",
        "   libjpeg-turbo's licences)"],
);
my @linked;
for (my $i = 0; $i < @libraries; $i += 4) {
    my ($name, $package, $fallback, $path) = @libraries[$i .. $i + 3];
    if ($package =~ /\Asource(\+patch)?:(.+)\z/) {  # compiled here from that Debian source package
        my ($what, @patch) = @{ $compiled{$name} // die "copyright.pl: nothing said of $name compiled here\n" };
        push @linked, " - $name $fallback, compiled here from Debian's source package $2",
            "   $fallback, Debian's patches applied, $what",
            $1 ? @patch : (),
            "   Its notices are as in that source's debian/copyright.";
        next;
    }
    my $version = installed_version($package, $fallback);
    (my $plain_package = $package) =~ s/:.*//;
    push @linked, " - $name $version, from $plain_package; its notices as in", "   $path";
}
if (@linked) {
    push @{ $out[0] }, ['Comment', join "\n",
        'The command, /usr/bin/picratio, carries static copies of these libraries:',
        @linked,
        " Their copyright and licence paragraphs follow the command's own, with their",
        " file patterns put under the library's name (paths in its source tree), and a",
        ' licence name that two of them define differently followed by a tilde and the',
        " library's name."];
}
push @out, [['Files', '*'], ['Copyright', '2026 the picratio developers'], ['License', 'Expat']];

my @standalone = ([['License', "Expat\n$mit_value"]]);
my %defined = (expat => normalised($mit_value));  # stand-alone licence texts, by lower-case name
for (my $i = 0; $i < @libraries; $i += 4) {
    my ($name, $package, $fallback, $path) = @libraries[$i .. $i + 3];
    my @own = paragraphs(slurp($path), $path);
    shift @own if defined field($own[0], 'Format');  # the library's header paragraph

    # Its stand-alone licences: kept, dropped as the same text under the same name, or renamed.
    my %rename;
    my @kept;
    for my $paragraph (@own) {
        next if defined field($paragraph, 'Files');
        my ($licence, $text) = split /\n/, field($paragraph, 'License'), 2;
        $licence =~ s/\s+\z//;
        my $key = lc $licence;
        my $body = normalised($text // '');
        if (exists $defined{$key}) {
            next if $defined{$key} eq $body;
            $rename{$key} = "$licence~$name";
        } else {
            $defined{$key} = $body;
        }
        push @kept, $paragraph;
    }
    my $rename_line = sub {
        my ($line) = @_;
        for my $key (keys %rename) {
            $line =~ s/(?<![^\s,])\Q$key\E(?![^\s,])/$rename{$key}/gi;
        }
        return $line;
    };
    for my $paragraph (@own) {
        for my $f (@$paragraph) {
            if (lc $f->[0] eq 'license') {
                my ($first, $rest) = split /\n/, $f->[1], 2;
                $f->[1] = $rename_line->($first) . (defined $rest ? "\n$rest" : '');
            }
        }
        next if !defined field($paragraph, 'Files');
        for my $f (@$paragraph) {
            if (lc $f->[0] eq 'files') {
                my @patterns = map { "$name/$_" } split ' ', $f->[1];
                $f->[1] = join "\n ", @patterns;
            }
        }
        push @out, $paragraph;
    }
    push @standalone, @kept;
}
push @out, @standalone;

# Check: the header, then Files paragraphs with Copyright and License, every licence named
# without a text defined once by a stand-alone paragraph.
my (%standalone_names, @wanted);
for my $paragraph (@out[1 .. $#out]) {
    my $licence = field($paragraph, 'License');
    die "copyright.pl: a paragraph without a License field\n" if !defined $licence;
    my ($first, $text) = split /\n/, $licence, 2;
    if (defined field($paragraph, 'Files')) {
        die "copyright.pl: Files paragraph without Copyright: " . field($paragraph, 'Files') . "\n"
            if !defined field($paragraph, 'Copyright');
        push @wanted, licence_names($first) if !defined $text;
    } else {
        die "copyright.pl: stand-alone licence $first has no text\n" if !defined $text;
        die "copyright.pl: licence $first is defined twice\n" if $standalone_names{ lc $first }++;
    }
}
for my $name (@wanted) {
    die "copyright.pl: licence $name is named but never given\n" if !$standalone_names{ lc $name };
}

open my $out, '>:raw', "$output.new" or die "copyright.pl: can't write $output.new: $!\n";
print $out join("\n\n", map { join "\n", map { $_->[1] =~ /\A\n/ ? "$_->[0]:$_->[1]" : "$_->[0]: $_->[1]" } @$_ } @out), "\n";
close $out or die "copyright.pl: can't write $output.new: $!\n";
rename "$output.new", $output or die "copyright.pl: can't rename $output.new: $!\n";
