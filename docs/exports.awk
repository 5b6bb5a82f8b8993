# SPDX-License-Identifier: Apache-2.0
# Writes from docs/exports.table (the last file; include/kiv/handlers.h before it gives the
# prototypes), by -v mode=:
#   rows      kivsh's handler rows, in the table's order, on standard output
#   statuses  the status list of kivsh's manual (roff) on standard output
#   man       the pages of section 3 into the folder -v out=, and on standard output one
#             line "EXPORT PAGE" per export, for the links
# -v version= names the release in the pages' footers. Exits 1 with one line on standard
# error for a table that it cannot read.
function fail(message) {
    printf "exports.awk: %s:%d: %s\n", FILENAME, FNR, message > "/dev/stderr"
    failed = 1
    exit 1
}
function field(name, key) { return (name SUBSEP key) in value ? value[name, key] : "" }

FILENAME ~ /handlers\.h$/ {
    # A prototype may go on over several lines, up to its ';'.
    if (pending != "") {
        pending = pending " " $0
    } else if ($0 ~ /^(int|void) [a-z_]+\(/) {
        pending = $0
    }
    if (pending != "" && pending ~ /;/) {
        gsub(/[ \t]+/, " ", pending)
        name = pending
        sub(/^[a-z]+ /, "", name)
        sub(/\(.*/, "", name)
        prototype[name] = pending
        pending = ""
    }
    next
}

/^#/ || /^[ \t]*$/ { next }
/^rule / {
    rules[++rule_count] = $2
    rule_text[$2] = substr($0, length("rule " $2 " ") + 1)
    next
}
/^family / {
    families[++family_count] = $2
    family_title[$2] = substr($0, length("family " $2 " ") + 1)
    next
}
/^export / {
    current = $2
    if (!(current in prototype)) fail(current " has no prototype in kiv/handlers.h")
    if (current in listed) fail(current " is listed twice")
    listed[current] = 1
    exports[++export_count] = current
    next
}
/^[ \t]+[a-z-]+ / {
    if (current == "") fail("a field before the first export")
    key = $1
    if (key == "family" && !($2 in family_title)) fail("no family " $2)
    text = $0
    sub(/^[ \t]+[a-z-]+ /, "", text)
    if ((current SUBSEP key) in value) value[current, key] = value[current, key] " " text
    else value[current, key] = text
    next
}
{ fail("not a rule, family, export or field: " $0) }

# The C++ rows: {name, id, rule, fails silently, starts no program, question}.
function write_rows(    i, name, question) {
    print "// Written from docs/exports.table by docs/exports.awk; edit the table, not this."
    for (i = 1; i <= export_count; i++) {
        name = exports[i]
        if (field(name, "id") == "") continue
        if (field(name, "status") == "") { FNR = 0; fail(name ": a handler without a status") }
        question = field(name, "question")
        question = question == "" ? "nullptr" : "\"" question "\""
        printf "{\"%s\", handler_id::%s, status_rule::%s, %s, %s, %s},\n", name,
               field(name, "id"), field(name, "status"), field(name, "silent") == "yes" ? "true" : "false",
               field(name, "programs") == "none" ? "true" : "false", question
    }
}

# The manual's list: every handler whose status is read otherwise than 0 and 1, or that
# has a word of its own on it.
function write_statuses(    i, name, rule) {
    print ".\\\" Written from docs/exports.table by docs/exports.awk; edit the table, not this."
    print "A command succeeds as its handler's status says. Most handlers return 0 when"
    print "they did their work and 1 after an error line. These read otherwise, or say more:"
    for (i = 1; i <= export_count; i++) {
        name = exports[i]
        rule = field(name, "status")
        if (rule == "" || (rule == "zero_ok" && field(name, "status-note") == "")) continue
        print ".TP"
        print manual_name(name)
        if (rule != "zero_ok") print rule_text[rule]
        if (field(name, "status-note") != "") print field(name, "status-note")
    }
    print ".\\\" End of the list written from docs/exports.table."
}

# A handler's name in kivsh's manual: its command without the words that every command
# of its kind starts with.
function manual_name(name,    words) {
    words = field(name, "command")
    sub(/^\[no\] /, "", words)
    sub(/^show system internal kiv /, "", words)
    sub(/^kiv /, "", words)
    sub(/ \[.*$/, "", words)
    sub(/ [A-Z].*$/, "", words)
    return words
}

function page_of(family) { return "libcli-kiv-" family }

function returns_text(name,    rule) {
    if (field(name, "returns") != "") return field(name, "returns")
    rule = field(name, "status")
    return rule_text[rule] (field(name, "status-note") != "" ? " " field(name, "status-note") : "")
}

function write_family(family,    file, i, name, names) {
    file = out "/" page_of(family) ".3"
    names = ""
    for (i = 1; i <= export_count; i++) {
        name = exports[i]
        if (field(name, "family") != family) continue
        names = names (names == "" ? "" : ", ") name
        print name, page_of(family)
    }
    printf ".TH %s 3 \"\" \"libcli-kiv %s\" \"libcli-kiv\"\n", toupper(page_of(family)), version > file
    print ".nh" > file
    print ".ad l" > file
    print ".SH NAME" > file
    printf "%s \\- %s\n", names, family_title[family] > file
    print ".SH SYNOPSIS" > file
    print ".nf" > file
    print ".B #include <kiv/handlers.h>" > file
    print ".sp" > file
    for (i = 1; i <= export_count; i++) {
        name = exports[i]
        if (field(name, "family") == family) printf ".BI \"%s\"\n", prototype[name] > file
    }
    print ".fi" > file
    print ".PP" > file
    print "Link with \\fI\\-lcli\\-kiv\\fR (pkg-config \\fIlibcli\\-kiv\\fR, CMake \\fIkiv::cli\\-kiv\\fR)." > file
    print ".SH DESCRIPTION" > file
    print "See \\fBlibcli\\-kiv\\fR(3) for the parse context, the node words and the statuses." > file
    for (i = 1; i <= export_count; i++) {
        name = exports[i]
        if (field(name, "family") != family) continue
        printf ".SS %s\n", name > file
        if (field(name, "command") != "") {
            print ".TP" > file
            print "Command" > file
            printf "\\fB%s\\fR\n", field(name, "command") > file
        }
        print ".TP" > file
        print (field(name, "id") != "" ? "Reads from the context" : "Reads") > file
        print field(name, "reads") > file
        print ".TP" > file
        print "Prints" > file
        print field(name, "prints") > file
        print ".TP" > file
        print "Returns" > file
        print returns_text(name) > file
        print ".TP" > file
        print "Errors" > file
        print field(name, "errors") > file
        if (field(name, "programs") == "none") {
            print ".TP" > file
            print "Programs" > file
            print "It starts no program." > file
        }
    }
    print ".SH SEE ALSO" > file
    print "\\fBlibcli\\-kiv\\fR(3), \\fBkivsh\\fR(1)" > file
    close(file)
}

function write_overview(    file, i, family) {
    file = out "/libcli-kiv.3"
    printf ".TH LIBCLI-KIV 3 \"\" \"libcli-kiv %s\" \"libcli-kiv\"\n", version > file
    print ".nh" > file
    print ".ad l" > file
    print ".SH NAME" > file
    print "libcli-kiv \\- CLI command handlers of the KIV message transport service" > file
    print ".SH SYNOPSIS" > file
    print ".nf" > file
    print ".B #include <kiv/handlers.h>" > file
    print ".B #include <kiv/tokens.h>" > file
    print ".fi" > file
    print ".SH DESCRIPTION" > file
    print "The library exports command handlers that a device's command shell calls with its" > file
    print "parse context, and a few helpers with arguments of their own. A handler reads only" > file
    print "the context's fields that \\fIkiv/cli_ctx.h\\fR names: the tokens in the order the host" > file
    print "matched them (each a token id of \\fIkiv/tokens.h\\fR and a value: a string, a pointer to" > file
    print "a 32-bit number, or none), \\fInegation\\fR for the \\(lqno\\(rq form, \\fIkiv_bind_mode\\fR" > file
    print "and \\fIkiv_handle\\fR. Tokens that a handler does not know are passed over; a token" > file
    print "read \\(lqat position N\\(rq is the N-th of the context, whatever its id." > file
    print ".PP" > file
    print "The node words are \\fBKIV_TOK_SUP\\fR and \\fBKIV_TOK_LC\\fR (the view) and" > file
    print "\\fBKIV_TOK_NODE_NAME\\fR with a node name (sup\\-1 to sup\\-3). A handler prints its" > file
    print "report on standard output and its error lines on standard error; the programs that" > file
    print "it starts write to the same streams." > file
    print ".SH RETURN VALUE" > file
    print "Each handler's page says how its status reads:" > file
    for (i = 1; i <= rule_count; i++) {
        print ".TP" > file
        printf "\\fI%s\\fR\n", rules[i] > file
        print rule_text[rules[i]] > file
    }
    print ".SH FAMILIES" > file
    for (i = 1; i <= family_count; i++) {
        family = families[i]
        print ".TP" > file
        printf "\\fB%s\\fR(3)\n", page_of(family) > file
        print family_title[family] > file
    }
    print ".SH ENVIRONMENT" > file
    print ".TP" > file
    print ".B KIV_SYSROOT" > file
    print "In workstation builds, the folder under which the device's places are read. The" > file
    print "device build reads no environment." > file
    print ".SH SEE ALSO" > file
    print "\\fBkivsh\\fR(1)" > file
    close(file)
}

END {
    if (failed) exit 1
    if (mode == "rows") write_rows()
    else if (mode == "statuses") write_statuses()
    else if (mode == "man") {
        for (f = 1; f <= family_count; f++) write_family(families[f])
        write_overview()
    } else {
        print "exports.awk: mode must be rows, statuses or man" > "/dev/stderr"
        exit 1
    }
}
