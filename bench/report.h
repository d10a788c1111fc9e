// The report: the tables, the notes on method and the claims in words, all
// rendered from what the run measured.
#pragma once

#include <string>
#include <vector>

#include "native.h"

namespace quillarn::bench {

std::string fmt(double v, int prec = 1);
std::string ns_text(double ns);
std::string pair_name(const CpuPair& p);
// "1.03 (0.98-1.07)": a spread of ratios in a table.
std::string spread_text(const Spread& s, int prec = 2);
// "1.34× (1.28–1.36)": a spread of ratios as the README says it.
std::string times(const Spread& s);
// A table as aligned text and as Markdown.
void render_table(const Table& t, std::string& text, std::string& md);

std::vector<WineRound> read_wine_rounds(const std::string& file, double& clock_ns);

// The round-trip table, by class: each row a figure's median ns per class and
// its per-round ratio to its floor or rival.
Table round_trip_rows(const Measured& m);
// The fastest busy and blocking rivals, per class, in words.
std::string fastest_rivals(const Measured& m);
// The Windows round trips' rows, added to the round-trip table, and their claim in words.
std::string wine_rows_and_claim(const Measured& m, Table& rt_rows);
// The poll, attach, system calls and the clock against their floors.
Table figure_rows(const Measured& m);
Table neighbour_rows(const Measured& m);
Table scale_rows(const Scaling& sc);
Table loop_rows(const std::vector<Paced>& paced);
// The README's headline table, in Markdown, with the run's load under it.
std::string headline_md(const Measured& m);

// How the figures were taken, in words, for the notes under the tables.
std::string method_notes(const std::vector<CpuPair>& survey, std::size_t rounds, std::size_t moved, double clock_ns,
                         const WaitChoice& waits, const std::string& fastest, const std::vector<std::string>& skipped);
// The claims, in words, from these figures only.
std::string claims_text(const Measured& m, const std::string& wine_claim);
// This run's ratios against an earlier run's (ratios.tsv); the summary in words.
Table repeat_rows(const std::string& previous, std::string& summary);

void write_report(const std::string& out_dir, const std::string& machine, const std::string& notes,
                  const std::string& tables, const std::string& loop_md, const std::string& claims);
// The figures round by round, by neighbour case and by host count, for the plots.
void write_data(const std::string& out_dir, const Measured& m);
// Every ratio of this run, one a line: "ratio<TAB>name".
void write_ratios(const std::string& file);

// Helpers both halves of the report use.
PollFigures wine_poll(const std::string& text);
std::pair<std::string, Spread> fastest_of(const Measured& m, const std::string& kind, int c);
// The block's floor: the contract's sequence inline, slot 9, groups in turn.
inline constexpr const char* kInline9 = "inline sequence slot 9, pause";

} // namespace quillarn::bench
