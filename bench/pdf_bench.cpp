// A 30-page export-sized document: 30 tables of 12 rows, three columns of wrapped text.
// Target: under 150 ms per document and under 100 MB peak memory (peak_rss_mb counter).
// BM_ThirtyPageDocument is the document ReportLab is compared with (its rows repeat within a
// table, as a plan's do); the UniqueCells variant gives every body cell text of its own, the
// case where only the header row's paragraphs are laid out more than once.

#include "pdf/pdf.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

namespace {

pdf::Story thirty_tables(bool unique_cells) {
    using namespace pdf;
    const ParagraphStyle cell{.name = "table_cell", .size = 7.3, .leading = 9.5, .color = Color::from_hex("#102A43")};
    const ParagraphStyle head{.name = "table_header", .bold = true, .size = 7.1, .leading = 9, .color = WHITE};
    const ParagraphStyle section{.name = "section", .bold = true, .size = 10, .leading = 13, .space_before = 12,
                                 .space_after = mm(2)};
    const Color line = Color::from_hex("#D9E2EC");
    const double width = Document{}.content_width(Orientation::portrait);
    Story story;
    for (int t = 0; t < 30; ++t) {
        Table table({mm(32), width - mm(32) - mm(36), mm(36)});
        table.add_row({Paragraph("Meal", head), Paragraph("Foods", head), Paragraph("Totals", head)});
        for (int r = 0; r < 12; ++r) {
            const std::string tag = unique_cells ? " #" + std::to_string(t * 12 + r) : "";
            table.add_row({Paragraph("<b>Slot " + std::to_string(r + 1) + "</b><br/>08:30" + tag, cell),
                           Paragraph("<b>Vegetable poha</b> <font color=\"#627D98\">1 katori (150 g)</font>, "
                                     "low-fat curd with roasted cumin, a small bowl of papaya and "
                                     "soaked almonds; green tea without sugar. Day " +
                                         std::to_string(t + 1) + tag,
                                     cell),
                           Paragraph("310 kcal" + tag + "<br/>P 12g | C 45g | F 8g", cell)});
        }
        table.repeat_rows(1)
            .background(CellRange::row(0), Color::from_hex("#0c7c90"))
            .box(0.6, line)
            .line_below(CellRange::rows(1, -2), 0.35, line)
            .padding(CellRange::all(), Padding::symmetric(mm(3), mm(2.4)));
        story.push_back(Paragraph("Day " + std::to_string(t + 1), section));
        story.push_back(table);
        story.push_back(PageBreak{});
    }
    return story;
}

void run_thirty_tables(benchmark::State& state, bool unique_cells) {
    const pdf::Story story = thirty_tables(unique_cells);
    pdf::Document doc;
    doc.metadata.title = "Benchmark";
    doc.on_page = [](pdf::Canvas& c) {
        c.text(c.width() / 2, c.height() - pdf::mm(9), "Page " + std::to_string(c.page_number()),
               pdf::standard_font("Helvetica", 7), pdf::BLACK, pdf::Align::center);
    };
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto pdf_bytes = doc.build(story);
        bytes = pdf_bytes.size();
        benchmark::DoNotOptimize(pdf_bytes);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["pdf_kb"] = static_cast<double>(bytes) / 1024.0;
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
void BM_ThirtyPageDocument(benchmark::State& state) { run_thirty_tables(state, false); }
void BM_ThirtyPageDocumentUniqueCells(benchmark::State& state) { run_thirty_tables(state, true); }
BENCHMARK(BM_ThirtyPageDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThirtyPageDocumentUniqueCells)->Unit(benchmark::kMillisecond);

}  // namespace
