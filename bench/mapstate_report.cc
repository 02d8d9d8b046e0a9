// The benchmark's samples and its printer; see mapstate_report.h.

#include "mapstate_report.h"

#include <algorithm>
#include <cmath>

namespace mapstate
{

static double MedianOf(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Samples::Median() const
{
    return MedianOf(v);
}

double Samples::Spread() const
{
    double m = Median();
    std::vector<double> d;
    for (double x : v)
        d.push_back(std::fabs(x - m));
    return MedianOf(d);
}

double Ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

Figure Figure::Of(const Samples &s, double scale)
{
    Figure f;
    f.value = s.Median() * scale;
    f.spread = s.Spread() * scale;
    return f;
}

Figure Figure::Difference(const Samples &a, const Samples &b, double scale)
{
    Figure f;
    f.value = (a.Median() - b.Median()) * scale;
    f.spread = std::hypot(a.Spread(), b.Spread()) * scale;
    f.none = f.value < 0;
    return f;
}

std::string Figure::Text() const
{
    char text[160];
    if (none)
        snprintf(text, sizeof text,
                 "0 (none measured: the medians are %.3f apart the other way, spread %.3f)", -value,
                 spread);
    else
        snprintf(text, sizeof text, "%.3f +- %.3f", value, spread);
    return text;
}

// JSON's string form: the row names and notes are the bench's own, but a
// path in a note may hold anything.
static std::string Quoted(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s)
    {
        if (c == '"' || c == '\\')
            out += '\\', out += (char)c;
        else if (c < 0x20)
        {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        }
        else
            out += (char)c;
    }
    return out + "\"";
}

static std::string Number(double v)
{
    if (!std::isfinite(v))
        return "null";
    char text[64];
    snprintf(text, sizeof text, "%.6g", v);
    return text;
}

void Report::Header()
{
    printf("%-30s %11s %11s %6s %11s %11s %6s %8s %8s\n", "row", "tool us/ws", "raw us/ws",
           "ratio", "tool cpu/ws", "raw cpu/ws", "ratio", "tool MiB", "raw MiB");
}

void Report::Row(const std::string &name, long count, const Pair &p, const std::string &note,
                 double target)
{
    double scale = 1e6 / count;
    double ratio = Ratio(p.a.wall.Median(), p.b.wall.Median());
    std::string verdict;
    if (target > 0)
    {
        char text[80];
        bool met = ratio <= target;
        missed += !met;
        snprintf(text, sizeof text, "target <= %.2g: %s", target, met ? "met" : "MISSED");
        verdict = text;
    }
    std::string shown = note;
    if (!verdict.empty())
        shown += (shown.empty() ? "" : "; ") + verdict;
    printf("%-30s %11.3f %11.3f %6.2f %11.3f %11.3f %6.2f %8.1f %8.1f%s%s%s%s\n", name.c_str(),
           p.a.wall.Median() * scale, p.b.wall.Median() * scale, ratio, p.a.cpu.Median() * scale,
           p.b.cpu.Median() * scale, Ratio(p.a.cpu.Median(), p.b.cpu.Median()),
           p.a.peakKiB / 1024.0, p.b.peakKiB / 1024.0, p.failed ? "  (a run failed)" : "",
           shown.empty() ? "" : "  (", shown.c_str(), shown.empty() ? "" : ")");
    fflush(stdout);
    if (!json)
        return;
    fprintf(json,
            "{\"row\":%s,\"count\":%ld,\"a\":{\"wall_us\":%s,\"wall_spread_us\":%s,\"cpu_us\":%s,"
            "\"peak_kib\":%ld},\"b\":{\"wall_us\":%s,\"wall_spread_us\":%s,\"cpu_us\":%s,"
            "\"peak_kib\":%ld},\"ratio\":%s,\"cpu_ratio\":%s,\"target\":%s,\"failed\":%s,"
            "\"note\":%s}\n",
            Quoted(name).c_str(), count, Number(p.a.wall.Median() * scale).c_str(),
            Number(p.a.wall.Spread() * scale).c_str(), Number(p.a.cpu.Median() * scale).c_str(),
            p.a.peakKiB, Number(p.b.wall.Median() * scale).c_str(),
            Number(p.b.wall.Spread() * scale).c_str(), Number(p.b.cpu.Median() * scale).c_str(),
            p.b.peakKiB, Number(ratio).c_str(),
            Number(Ratio(p.a.cpu.Median(), p.b.cpu.Median())).c_str(),
            target > 0 ? Number(target).c_str() : "null", p.failed ? "true" : "false",
            Quoted(note).c_str());
    fflush(json);
}

void Report::Derived(const std::string &row, const std::string &text,
                     const std::vector<std::pair<std::string, Figure>> &values)
{
    printf("%-30s %s\n", row.c_str(), text.c_str());
    fflush(stdout);
    if (!json)
        return;
    std::string fields;
    for (const auto &v : values)
        fields += "," + Quoted(v.first) + ":" + (v.second.none ? "0" : Number(v.second.value)) +
                  "," + Quoted(v.first + "_spread") + ":" + Number(v.second.spread);
    fprintf(json, "{\"derived\":%s,\"text\":%s%s}\n", Quoted(row).c_str(), Quoted(text).c_str(),
            fields.c_str());
    fflush(json);
}

void Report::Note(const std::string &text)
{
    printf("%s\n", text.c_str());
    fflush(stdout);
    if (json)
        fprintf(json, "{\"note\":%s}\n", Quoted(text).c_str());
}

} // namespace mapstate
