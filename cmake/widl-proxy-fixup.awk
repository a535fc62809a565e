# Corrects a widl fault in interpreted (-Oif) proxy code: an [out] pointer to a string pointer
# (e.g. [out] LPWSTR*) gets the type offset of the inner string pointer instead of the outer
# reference pointer, so the proxy writes the returned string over its own copy of the argument
# and the caller receives nothing. Such parameters are pointed back at the reference pointer.
# Usage: awk -v out=fixed_p.c -f widl-proxy-fixup.awk file_p.c file_p.c (the input is read twice).

# Pass 1: every "FC_RP [allocated_on_stack] [pointer_deref]" at A whose target B is an FC_OP
# to a conformant string.
FNR == NR {
    if (match($0, /^\/\* [0-9]+ /))
        label = substr($0, 4, RLENGTH - 4) + 0
    line[FNR] = $0
    at[FNR] = label
    next
}

FNR == 1 {
    for (i = 1; i + 5 <= NR; i++) {
        if (line[i + 1] !~ /FC_RP \[allocated_on_stack\] \[pointer_deref\]/)
            continue
        if (!match(line[i + 2], /Offset= -?[0-9]+ \([0-9]+\)/))
            continue
        target = line[i + 2]
        sub(/.*\(/, "", target)
        sub(/\).*/, "", target)
        # The target entry: its label line, then FC_OP, then the string type.
        if (line[i + 3] !~ "^/\\* " target " " || line[i + 4] !~ /FC_OP/)
            continue
        if (line[i + 6] !~ /FC_C_WSTRING|FC_C_CSTRING/ && line[i + 5] !~ /FC_C_WSTRING|FC_C_CSTRING/)
            continue
        outer[target] = at[i]
    }
}

# Pass 2: parameters allocated on the server's stack whose type offset names such a target.
{
    if ($0 ~ /flags: .*srv size/)
        since_flags = 0
    else
        since_flags++
    if (since_flags == 2 && match($0, /type offset = [0-9]+/)) {
        offset = substr($0, RSTART + 14, RLENGTH - 14)
        if (offset in outer) {
            sub(/NdrFcShort\(0x[0-9a-fA-F]+\)/, sprintf("NdrFcShort(0x%x)", outer[offset]))
            sub(/type offset = [0-9]+/, "type offset = " outer[offset])
        }
    }
    print > out
}
