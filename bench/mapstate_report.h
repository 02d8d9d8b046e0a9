// What the map-state benchmark measured and how it is shown: the samples of
// a row's rounds, their medians and spreads, and one printer for every row
// and every figure derived from rows, which writes the table on standard
// output and, when asked, the same as JSON Lines (one object a row or a
// figure) for programs that compare runs.
//
// A difference of two medians carries its spread (the two median absolute
// deviations combined); one below zero is shown as no cost measured, never
// as a negative cost.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace mapstate
{

struct Samples
{
    std::vector<double> v;

    double Median() const;
    // The median absolute deviation: a spread that one wild round does not
    // move.
    double Spread() const;
};

// One client's runs in a row.
struct Side
{
    Samples wall, cpu;
    Samples switches; // the client's context switches
    Samples servingOuter, servingInner; // the serving processes' CPU, when known
    long peakKiB = 0;
};

// The two clients of a row: `a` is measured, `b` is its floor.
struct Pair
{
    Side a, b;
    long servingPeakKiB = 0; // the largest serving process, when known
    bool failed = false;
};

double Ratio(double a, double b);

// A value with its spread, both times `scale`, for a figure.
struct Figure
{
    double value = 0, spread = 0;
    bool none = false; // a difference that came out below zero

    static Figure Of(const Samples &s, double scale);
    static Figure Difference(const Samples &a, const Samples &b, double scale);
    std::string Text() const;
};

class Report
{
public:
    // `json`: where the JSON Lines go, or null for none. Not owned.
    explicit Report(FILE *json) : json(json) {}

    void Header();

    // A row: per-workspace medians of both clients (`count` workspaces or
    // updates), their ratios and peak memory. `target`: the largest ratio
    // of the wall medians the row promises, 0 for none; a row that misses
    // its target says so.
    void Row(const std::string &name, long count, const Pair &p, const std::string &note,
             double target);

    // A figure derived from rows, under `row`: a label and its text, and
    // the named values for JSON.
    void Derived(const std::string &row, const std::string &text,
                 const std::vector<std::pair<std::string, Figure>> &values);

    // A line about the run that is no measurement.
    void Note(const std::string &text);

    int Missed() const { return missed; }

private:
    FILE *json;
    int missed = 0;
};

} // namespace mapstate
