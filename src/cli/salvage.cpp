// dorpak-cli salvage: every intact record out of a damaged or incomplete
// backup, where restore, verify and extract stop at the first damage.
//
// The volume files are read by host path and put in the order of their
// numbers. Of several files of one number, those with the same bytes are
// read once; copies of one disk that differ (a bad disk read twice) are
// read as one, each sector from a copy that could read it; files that are
// not copies of each other are candidates, and the one whose bytes carry
// on the volume before it (a record crossing into it comes back whole), or
// lead into the one after it, is the one read.
//
// The archive stream is then read from the start of the first volume. A
// record is decoded where its head is due (the start of volume 1, the end
// of a whole record) or where the scanner finds a plausible head (after
// damage, after a missing volume). Each record is decoded twice: once to
// learn whether it comes back whole, then to write it, under its own name
// when it does and under its name with ".partial" added when only some of
// it decodes, so that nothing damaged ever stands under a record's name.
// What lies between the records found is reported as a stretch that held
// nothing recognisable.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/record_scan.h"
#include "cli/cli.h"
#include "common/common.h"
#include "compress/lzw_core.h"
#include "operations/operations.h"
#include "platform/cli_host.h"
#include "platform/dos.h"

namespace cli {

namespace {

constexpr uint64_t SECTOR = platform::HOST_SECTOR;
constexpr size_t READ_BLOCK = 64 * 1024;
constexpr size_t WINDOW_BYTES = 1024 * 1024;
constexpr size_t PROBE_WINDOW_BYTES = 256 * 1024;
constexpr uint64_t VOLUME_1_HEADER = VOLUME_HEADER_SIZE_FIRST;
constexpr uint64_t VOLUME_HEADER = VOLUME_HEADER_SIZE_OTHER;

// ARCHIWUM.A00 is volume 100: it follows A99.
int volume_number_of(int name_number) {
    return name_number == 0 ? 100 : name_number;
}

uint64_t fnv(const uint8_t* p, size_t n, uint64_t h = 14695981039346656037ull) {
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// ---------------------------------------------------------------- volumes

struct InputFile {
    VolumeFile file;
    platform::HostReadFile reader;
    std::set<uint64_t> unreadable; // sectors read as zero bytes
    int duplicate_of = -1;         // an earlier file with the same bytes
};

// What one volume number is read from: one file, or copies of one disk
// read as one (each sector from the copy named by `pick`).
struct Source {
    std::vector<int> files;    // files[0]: the first found
    std::vector<uint8_t> pick; // per sector, an index into files; empty: files[0]
    uint64_t size = 0;
    uint32_t from_copies = 0; // sectors taken from a copy other than the first
    int flag = -1;            // the first byte; -1 for an empty file
    bool total_known = false; // volume 1: its size check matched
    uint32_t total_size = 0;
};

struct Slot {
    int number = 0;
    std::vector<Source> groups; // none: missing; several: candidates
    int chosen = -1;            // -1 while undecided
    uint64_t payload_start = VOLUME_HEADER;
    // A record that crosses into the next volume came back whole, or one
    // ended with this volume and the next begins with a record head.
    bool linked_to_next = false;
    bool records_recovered = false; // a whole record begins here
    bool present() const { return !groups.empty(); }
};

struct Pos {
    int slot = 0;
    uint64_t off = 0;
};
bool operator<(const Pos& a, const Pos& b) {
    return a.slot != b.slot ? a.slot < b.slot : a.off < b.off;
}

// How a reader that reaches a volume of several candidates goes on.
enum class Undecided : uint8_t {
    Stop,   // it stops there (a record is being decoded: its bytes decide)
    Scan,   // the volume is decided from what the candidates hold
    AtHead, // likewise, a record head being due at its start
    Probe,  // the first candidate is read, nothing decided
};
enum class Stop : uint8_t { None, End, Gap, Undecided };

class Salvager;

// Reads the archive stream from a position on, across volumes that follow
// one another; stops at a missing volume and at the end of the last one.
class Reader {
  public:
    Reader(Salvager& s, Undecided mode) : s_(s), mode_(mode) {}
    void set_mode(Undecided mode) { mode_ = mode; }
    // Stops at the end of volume slot `slot` (-1: no limit).
    void set_last_slot(int slot) { last_slot_ = slot; }
    void seek(Pos p) {
        at_ = p;
        i_ = n_ = 0;
        stop_ = Stop::None;
        delivered_ = false;
    }
    int get() {
        if (i_ < n_) return buf_[i_++];
        if (!load_next()) return -1;
        return buf_[i_++];
    }
    // Copies up to `max` bytes; *first is the position of the first. 0 at a stop.
    size_t take(uint8_t* out, size_t max, Pos* first);
    Pos pos() const;
    Stop stop() const { return stop_; }
    int stop_slot() const { return stop_slot_; }

  private:
    bool load_next();

    Salvager& s_;
    Undecided mode_;
    int last_slot_ = -1;
    Pos at_;
    size_t i_ = 0, n_ = 0;
    Stop stop_ = Stop::None;
    int stop_slot_ = -1;
    bool delivered_ = false; // a byte was handed out since the seek
    uint8_t buf_[READ_BLOCK];
};

// Bytes of the stream that follow one another, with the position of each.
struct Window {
    explicit Window(size_t capacity) : data(new uint8_t[capacity]), cap(capacity) {}
    std::unique_ptr<uint8_t[]> data;
    size_t cap;
    size_t n = 0;
    struct Segment {
        size_t at;
        Pos pos;
    };
    std::vector<Segment> segments;
    bool ended = false; // the stream stops after data[n)

    Pos pos_of(size_t i) const {
        size_t k = segments.size();
        while (k > 1 && segments[k - 1].at > i)
            --k;
        const Segment& s = segments[k - 1];
        return {s.pos.slot, s.pos.off + (i - s.at)};
    }
};

// A record head found, with where it and its data begin.
struct Found {
    RecordHead head{};
    Pos at;
    Pos data;
    std::string path;
};

// How a decoding of a record's data went.
struct Outcome {
    bool complete = false; // END_CODE was read
    bool damaged = false;
    lzw::Damage damage = lzw::Damage::ArchiveEnds;
    uint64_t produced = 0; // bytes the data gave
    uint64_t kept = 0;     // bytes written to the file
    uint8_t data_xor = 0;
    int trailing = -1;
    uint16_t run_phase = 0;
    Pos end; // after the trailing check byte, or where the decoding stopped
    Stop stop = Stop::None;
    int stop_slot = -1;

    bool whole(uint32_t size) const {
        return complete && trailing >= 0 && uint8_t(trailing) == data_xor && run_phase == 0 &&
               produced == size;
    }
};

lzw::DecoderTables decoder_tables;
uint8_t dry_region[16384];

// The decoder's input from a reader (the exclusive-or of the data kept for
// the trailing check) and its output into a file's stream, at most `cap`
// bytes of it; without a stream, or past the cap, the bytes are counted
// and dropped.
struct DecodeIo {
    Salvager& salvager;
    Reader& in;
    dos::Stream* out;
    uint64_t cap;
    const std::string& shown; // the record, for messages
    uint64_t produced = 0;
    uint64_t kept = 0;
    uint8_t x = 0;
    bool is_damaged = false;
    lzw::Damage damage = lzw::Damage::ArchiveEnds;
    uint8_t* region = nullptr;
    bool into_stream = false;

    int read_word() {
        const int low = in.get();
        if (low < 0) return -1;
        const int high = in.get();
        if (high < 0) return -1;
        x ^= uint8_t(low ^ high);
        return low | high << 8;
    }
    bool quiet() const { return true; }
    bool piece_ends() const { return false; } // a record is decoded whole
    void park(uint8_t* p) {
        const size_t n = size_t(p - region);
        produced += n;
        if (into_stream) {
            dos::commit(out, n);
            kept += n;
        }
    }
    void write_out() {
        if (dos::flush(out)) return;
        if (out->disk_full) fail(CLI_FAILURE, "not enough space to restore " + shown);
        fail(CLI_FAILURE, "cannot write " + shown);
    }
    void resume(uint8_t** p, uint8_t** end) {
        if (out && kept < cap) {
            uint64_t room = dos::fill(out, &region);
            if (room == 0) {
                write_out();
                room = dos::fill(out, &region);
            }
            if (room > cap - kept) room = cap - kept;
            into_stream = true;
            *p = region;
            *end = region + room;
        } else {
            into_stream = false;
            region = dry_region;
            *p = region;
            *end = region + sizeof dry_region;
        }
    }
    void flush() {
        uint8_t* room;
        if (into_stream && dos::fill(out, &room) == 0) write_out();
    }
    void progress_step();
    void damaged(lzw::Damage d) {
        is_damaged = true;
        damage = d;
    }
};

// Where the main pass goes on after a record.
struct Next {
    Pos pos;     // where to look for the next head
    Pos covered; // what the record accounted for
    bool due;    // a head is due exactly at `pos`
};

class Salvager {
  public:
    Salvager()
        : scan_reader_(*this, Undecided::Scan), decode_reader_(*this, Undecided::Stop),
          probe_reader_(*this, Undecided::Probe), window_(WINDOW_BYTES),
          probe_window_(PROBE_WINDOW_BYTES) {}

    void set_up(const std::vector<VolumeFile>& volumes);
    void run();
    int finish();

    // For the readers.
    const Source* source_for(int slot, Undecided mode, bool at_start);
    uint64_t slot_end(int slot, const Source& src) const {
        return std::max(src.size, slots_[slot].payload_start);
    }
    size_t read_source(const Source& src, uint64_t off, uint8_t* out, size_t n);
    int slot_count() const { return int(slots_.size()); }
    const Slot& slot(int k) const { return slots_[k]; }
    Pos canon(Pos p) const;
    // The progress bar at stream position `p`.
    void show_where(Pos p);

  private:
    void read_file(int file, uint64_t off, uint8_t* out, size_t n, size_t* got);
    bool same_bytes(int a, int b);
    uint64_t file_hash(int file);
    void sector_hashes(int file, std::vector<uint64_t>* hashes, std::vector<bool>* suspect);
    void make_groups(Slot& slot, const std::vector<int>& files);
    void read_header(int number, Source& src);
    void note(int slot_index, const std::string& origin, const std::string& text, bool loss);
    std::string origin_of(const Source& src) const;

    // Deciding among candidates.
    void decide(int k, int group, const char* how);
    int choose_by_head(int k);
    int choose_by_tail(int k);

    // The main pass.
    void load(Reader& r, Pos from, Window* w, size_t limit);
    void slide(Reader& r, Window* w, size_t keep_from);
    void take_found(const Window& w, const RecordHead& h, Found* f) const;
    HeadTest head_at(Pos p, Found* f, Pos* skip_to);
    bool scan(Reader& r, Window& w, Pos from, Found* f, Pos* end);
    Outcome decode(const Found& f, dos::Stream* out, uint64_t cap, Undecided mode);
    Outcome try_record(const Found& f);
    Next process(const Found& f);
    std::string reason_of(const Outcome& o, const Found& f) const;
    void commit(dos::Stream* out, const std::string& shown);
    void flush_and_stamp(dos::Stream* out, const std::string& shown);
    void skipped(Pos from, Pos to, const std::string& what);
    uint64_t linear(Pos p) const;

    std::vector<std::unique_ptr<InputFile>> files_;
    std::vector<Slot> slots_;
    std::vector<uint64_t> slot_base_; // stream bytes before each slot, for progress
    Reader scan_reader_;
    Reader decode_reader_;
    Reader probe_reader_;
    Window window_;
    Window probe_window_;
    bool deciding_ = false;
};

void DecodeIo::progress_step() {
    salvager.show_where(in.pos());
}

// ---------------------------------------------------------------- reader

Pos Reader::pos() const {
    return s_.canon({at_.slot, at_.off + i_});
}

bool Reader::load_next() {
    Pos p{at_.slot, at_.off + n_};
    for (;;) {
        const Source* src = s_.source_for(p.slot, mode_, !delivered_);
        if (!src) {
            stop_ = Stop::Undecided;
            stop_slot_ = p.slot;
            at_ = p;
            i_ = n_ = 0;
            return false;
        }
        const uint64_t end = s_.slot_end(p.slot, *src);
        if (p.off < end) {
            const size_t want = size_t(std::min<uint64_t>(READ_BLOCK, end - p.off));
            const size_t got = s_.read_source(*src, p.off, buf_, want);
            if (got > 0) {
                at_ = p;
                n_ = got;
                i_ = 0;
                delivered_ = true;
                return true;
            }
        }
        // This volume is done: the next one, when it follows.
        const int k = p.slot + 1;
        at_ = p;
        i_ = n_ = 0;
        if (k >= s_.slot_count() || p.slot == last_slot_) {
            stop_ = Stop::End;
            stop_slot_ = k;
            return false;
        }
        if (!s_.slot(k).present()) {
            stop_ = Stop::Gap;
            stop_slot_ = k;
            return false;
        }
        p = {k, s_.slot(k).payload_start};
    }
}

size_t Reader::take(uint8_t* out, size_t max, Pos* first) {
    if (i_ >= n_ && !load_next()) return 0;
    *first = {at_.slot, at_.off + i_};
    const size_t k = std::min(max, n_ - i_);
    std::memcpy(out, buf_ + i_, k);
    i_ += k;
    return k;
}

// ---------------------------------------------------------------- volumes

void Salvager::read_file(int file, uint64_t off, uint8_t* out, size_t n, size_t* got) {
    InputFile& f = *files_[file];
    std::vector<uint64_t> bad;
    std::string error;
    if (!f.reader.read_at(off, out, n, got, &bad, &error))
        fail(CLI_FAILURE, error + ": " + f.file.host_path);
    for (uint64_t sector : bad) {
        if (!f.unreadable.insert(sector).second) continue;
        const int slot = volume_number_of(f.file.name_number);
        char text[96];
        std::snprintf(text, sizeof text,
                      "the sector at offset %llu could not be read: read as zero bytes",
                      static_cast<unsigned long long>(sector));
        // What the zero bytes damage shows in the records and stretches.
        report_volume({slot, f.file.host_path, text, false});
    }
}

size_t Salvager::read_source(const Source& src, uint64_t off, uint8_t* out, size_t n) {
    if (off >= src.size) return 0;
    n = size_t(std::min<uint64_t>(n, src.size - off));
    if (src.pick.empty()) {
        size_t got = 0;
        read_file(src.files[0], off, out, n, &got);
        return got;
    }
    size_t done = 0;
    while (done < n) {
        const uint64_t at = off + done;
        const uint64_t sector = at / SECTOR;
        const int file = src.files[src.pick[sector]];
        const size_t take = size_t(std::min<uint64_t>((sector + 1) * SECTOR - at, n - done));
        size_t got = 0;
        read_file(file, at, out + done, take, &got);
        if (got < take) std::memset(out + done + got, 0, take - got); // a copy that shrank
        done += take;
    }
    return done;
}

Pos Salvager::canon(Pos p) const {
    while (p.slot + 1 < int(slots_.size())) {
        const Slot& s = slots_[p.slot];
        if (!s.present() || s.chosen < 0) break;
        if (p.off < slot_end(p.slot, s.groups[s.chosen])) break;
        if (!slots_[p.slot + 1].present()) break;
        p = {p.slot + 1, slots_[p.slot + 1].payload_start};
    }
    return p;
}

// A hash of the first block of a file: files whose first blocks differ
// are not the same, and only the others are compared whole.
uint64_t Salvager::file_hash(int file) {
    static uint8_t block[READ_BLOCK];
    const uint64_t size = files_[file]->reader.size();
    size_t got = 0;
    read_file(file, 0, block, size_t(std::min<uint64_t>(READ_BLOCK, size)), &got);
    return fnv(block, got);
}

bool Salvager::same_bytes(int a, int b) {
    static uint8_t block_a[READ_BLOCK], block_b[READ_BLOCK];
    const uint64_t size = files_[a]->reader.size();
    if (size != files_[b]->reader.size()) return false;
    for (uint64_t off = 0; off < size;) {
        const size_t want = size_t(std::min<uint64_t>(READ_BLOCK, size - off));
        size_t got_a = 0, got_b = 0;
        read_file(a, off, block_a, want, &got_a);
        read_file(b, off, block_b, want, &got_b);
        if (got_a != got_b || std::memcmp(block_a, block_b, got_a) != 0) return false;
        if (got_a == 0) break;
        off += got_a;
    }
    return true;
}

// A hash of each sector, and whether it looks like what is left of a
// sector that could not be read (one byte value throughout, or unreadable).
void Salvager::sector_hashes(int file, std::vector<uint64_t>* hashes, std::vector<bool>* suspect) {
    static uint8_t block[READ_BLOCK];
    const uint64_t size = files_[file]->reader.size();
    hashes->clear();
    suspect->clear();
    for (uint64_t off = 0; off < size;) {
        size_t got = 0;
        read_file(file, off, block, size_t(std::min<uint64_t>(READ_BLOCK, size - off)), &got);
        if (got == 0) break;
        for (size_t i = 0; i < got; i += SECTOR) {
            const size_t n = std::min<size_t>(SECTOR, got - i);
            hashes->push_back(fnv(block + i, n));
            bool uniform = true;
            for (size_t k = 1; k < n && uniform; ++k)
                uniform = block[i + k] == block[i];
            const uint64_t sector = (off + i) / SECTOR * SECTOR;
            suspect->push_back(uniform || files_[file]->unreadable.count(sector));
        }
        off += got;
    }
}

std::string Salvager::origin_of(const Source& src) const {
    return files_[src.files[0]]->file.host_path;
}

void Salvager::read_header(int number, Source& src) {
    uint8_t h[VOLUME_1_HEADER] = {};
    const size_t got = read_source(src, 0, h, sizeof h);
    src.flag = got > 0 ? h[0] : -1;
    if (number == 1 && got == sizeof h && uint8_t(h[1] ^ h[2] ^ h[3] ^ h[4]) == h[5]) {
        src.total_known = true;
        src.total_size =
            uint32_t(h[1]) | uint32_t(h[2]) << 8 | uint32_t(h[3]) << 16 | uint32_t(h[4]) << 24;
    }
}

// The files of one volume number that differ: copies of one disk (most
// sectors that hold data are the same) become one source, sector by
// sector from a copy that could read it; the others are candidates.
void Salvager::make_groups(Slot& slot, const std::vector<int>& files) {
    struct Sectors {
        std::vector<uint64_t> hash;
        std::vector<bool> suspect;
    };
    std::vector<Sectors> sectors(files.size());
    for (size_t i = 0; i < files.size(); ++i)
        sector_hashes(files[i], &sectors[i].hash, &sectors[i].suspect);
    auto similar = [&](size_t a, size_t b) {
        const size_t common = std::min(sectors[a].hash.size(), sectors[b].hash.size());
        size_t data = 0, equal = 0;
        for (size_t s = 0; s < common; ++s) {
            if (sectors[a].suspect[s] || sectors[b].suspect[s]) continue;
            ++data;
            if (sectors[a].hash[s] == sectors[b].hash[s]) ++equal;
        }
        return data > 0 && equal * 2 >= data;
    };
    std::vector<std::vector<size_t>> members; // indices into `files`
    for (size_t i = 0; i < files.size(); ++i) {
        bool placed = false;
        for (auto& group : members) {
            if (similar(group[0], i)) {
                group.push_back(i);
                placed = true;
                break;
            }
        }
        if (!placed) members.push_back({i});
    }
    for (const auto& group : members) {
        Source src;
        for (size_t i : group) {
            src.files.push_back(files[i]);
            src.size = std::max(src.size, files_[files[i]]->reader.size());
        }
        if (group.size() > 1) {
            const size_t count = size_t((src.size + SECTOR - 1) / SECTOR);
            src.pick.assign(count, 0);
            for (size_t s = 0; s < count; ++s) {
                // The first copy that has the sector and could read it; the
                // first that has it at all when none could.
                int best = -1, any = -1;
                for (size_t m = 0; m < group.size(); ++m) {
                    const Sectors& sec = sectors[group[m]];
                    if (s >= sec.hash.size()) continue;
                    if (any < 0) any = int(m);
                    if (!sec.suspect[s]) {
                        best = int(m);
                        break;
                    }
                }
                src.pick[s] = uint8_t(best >= 0 ? best : any);
                if (src.pick[s] != 0) ++src.from_copies;
            }
        }
        slot.groups.push_back(std::move(src));
    }
}

void Salvager::note(int slot_index, const std::string& origin, const std::string& text, bool loss) {
    report_volume({slots_[slot_index].number, origin, text, loss});
}

void Salvager::set_up(const std::vector<VolumeFile>& volumes) {
    for (const VolumeFile& v : volumes) {
        auto f = std::make_unique<InputFile>();
        f->file = v;
        std::string error;
        if (!f->reader.open(v.host_path.c_str(), &error)) fail(CLI_FAILURE, error);
        files_.push_back(std::move(f));
    }
    // Files with the same bytes are read once.
    std::vector<uint64_t> hash(files_.size(), 0);
    std::vector<bool> hashed(files_.size(), false);
    for (size_t i = 0; i < files_.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (files_[j]->duplicate_of >= 0) continue;
            if (files_[j]->reader.size() != files_[i]->reader.size()) continue;
            for (size_t k : {i, j}) {
                if (!hashed[k]) hash[k] = file_hash(int(k));
                hashed[k] = true;
            }
            if (hash[i] == hash[j] && same_bytes(int(i), int(j))) {
                files_[i]->duplicate_of = int(j);
                break;
            }
        }
    }

    int lowest = 101, highest = 0;
    for (const auto& f : files_) {
        const int n = volume_number_of(f->file.name_number);
        lowest = std::min(lowest, n);
        highest = std::max(highest, n);
    }
    for (int n = lowest; n <= highest; ++n) {
        Slot slot;
        slot.number = n;
        slot.payload_start = n == 1 ? VOLUME_1_HEADER : VOLUME_HEADER;
        slots_.push_back(std::move(slot));
    }
    if (lowest > 1) {
        report_volume({lowest - 1, "",
                       lowest == 2 ? "missing" : "missing, and every volume before it", true});
    }
    for (size_t k = 0; k < slots_.size(); ++k) {
        Slot& slot = slots_[k];
        std::vector<int> usable;
        bool empty = false;
        for (size_t i = 0; i < files_.size(); ++i) {
            const InputFile& f = *files_[i];
            if (volume_number_of(f.file.name_number) != slot.number) continue;
            if (f.duplicate_of >= 0) {
                note(int(k), f.file.host_path,
                     "the same bytes as " + files_[f.duplicate_of]->file.host_path + ": read once",
                     false);
            } else if (f.reader.size() == 0) {
                note(int(k), f.file.host_path, "empty: read as a missing volume", true);
                empty = true;
            } else {
                usable.push_back(int(i));
            }
        }
        if (usable.empty()) {
            if (!empty) note(int(k), "", "missing", true);
            continue;
        }
        if (usable.size() == 1) {
            Source src;
            src.files = usable;
            src.size = files_[usable[0]]->reader.size();
            slot.groups.push_back(std::move(src));
        } else {
            make_groups(slot, usable);
        }
        for (Source& src : slot.groups) {
            read_header(slot.number, src);
            if (src.files.size() > 1) {
                std::string copies;
                for (size_t m = 1; m < src.files.size(); ++m)
                    copies += (m > 1 ? ", " : "") + files_[src.files[m]]->file.host_path;
                note(int(k), origin_of(src),
                     "read as one with its copies " + copies + " (" +
                         std::to_string(src.from_copies) + " sectors taken from them)",
                     false);
            }
        }
        if (slot.groups.size() == 1) slot.chosen = 0;
        if (slot.number == 1) {
            for (const Source& src : slot.groups)
                if (!src.total_known)
                    note(int(k), origin_of(src), "its header is damaged: the total size is unknown",
                         true);
        }
    }
    slot_base_.assign(slots_.size() + 1, 0);
    for (size_t k = 0; k < slots_.size(); ++k) {
        uint64_t bytes = 0;
        if (slots_[k].present()) {
            const Source& src = slots_[k].groups[0];
            bytes = slot_end(int(k), src) - slots_[k].payload_start;
        }
        slot_base_[k + 1] = slot_base_[k] + bytes;
    }
    g_state.progress_meter.total = uint32_t(std::min<uint64_t>(slot_base_.back(), UINT32_MAX));
}

// ---------------------------------------------------------------- candidates

const Source* Salvager::source_for(int k, Undecided mode, bool at_start) {
    Slot& slot = slots_[k];
    if (slot.chosen >= 0) return &slot.groups[slot.chosen];
    switch (mode) {
    case Undecided::Stop:
        return nullptr;
    case Undecided::Probe:
        return &slot.groups[0];
    case Undecided::AtHead:
    case Undecided::Scan: {
        int group = -1;
        const char* how = "its bytes lead into the volume after it";
        if (mode == Undecided::AtHead && at_start) {
            group = choose_by_head(k);
            how = "a record begins at its start, where one is due";
        }
        if (group < 0) group = choose_by_tail(k);
        if (group < 0) {
            group = 0;
            how = nullptr;
        }
        decide(k, group, how);
        return &slot.groups[slot.chosen];
    }
    }
    return nullptr;
}

void Salvager::decide(int k, int group, const char* how) {
    Slot& slot = slots_[k];
    slot.chosen = group;
    const std::string used = origin_of(slot.groups[group]);
    for (size_t g = 0; g < slot.groups.size(); ++g) {
        if (int(g) == group) continue;
        note(k, origin_of(slot.groups[g]),
             how ? "not used: it is not a copy of " + used + ", which is read because " + how
                 : "not used: it is not a copy of " + used +
                       ", and nothing tells which of them belongs to this archive; the first "
                       "found is read",
             true);
    }
}

int Salvager::choose_by_head(int k) {
    uint8_t head[RECORD_HEAD_MAX];
    for (size_t g = 0; g < slots_[k].groups.size(); ++g) {
        const size_t n =
            read_source(slots_[k].groups[g], slots_[k].payload_start, head, sizeof head);
        RecordHead h;
        if (test_record_head(head, n, 0, false, &h) == HeadTest::Head) return int(g);
    }
    return -1;
}

// The candidate whose last record goes on into the volume after it and
// comes back whole there.
int Salvager::choose_by_tail(int k) {
    if (deciding_ || k + 1 >= int(slots_.size()) || !slots_[k + 1].present()) return -1;
    deciding_ = true;
    int found_group = -1;
    for (size_t g = 0; g < slots_[k].groups.size() && found_group < 0; ++g) {
        slots_[k].chosen = int(g);
        probe_reader_.set_mode(Undecided::Probe);
        probe_reader_.set_last_slot(k);
        Found last, f;
        bool any = false;
        Pos from{k, slots_[k].payload_start};
        Pos end;
        while (scan(probe_reader_, probe_window_, from, &f, &end)) {
            last = f;
            any = true;
            from = f.data;
        }
        probe_reader_.set_last_slot(-1);
        if (any) {
            const Outcome o = decode(last, nullptr, 0, Undecided::Probe);
            if (o.whole(last.head.size) && k < o.end.slot) found_group = int(g);
        }
        slots_[k].chosen = -1;
    }
    deciding_ = false;
    return found_group;
}

// ---------------------------------------------------------------- the main pass

void Salvager::load(Reader& r, Pos from, Window* w, size_t limit) {
    r.seek(from);
    w->n = 0;
    w->segments.clear();
    w->ended = false;
    const size_t cap = std::min(limit, w->cap);
    while (w->n < cap) {
        Pos first;
        const size_t got = r.take(w->data.get() + w->n, cap - w->n, &first);
        if (got == 0) {
            w->ended = true;
            break;
        }
        const bool follows =
            !w->segments.empty() && w->segments.back().pos.slot == first.slot &&
            w->segments.back().pos.off + (w->n - w->segments.back().at) == first.off;
        if (!follows) w->segments.push_back({w->n, first});
        w->n += got;
    }
    if (w->segments.empty()) w->segments.push_back({0, r.pos()});
}

void Salvager::slide(Reader& r, Window* w, size_t keep_from) {
    const Pos kept = w->pos_of(keep_from);
    std::memmove(w->data.get(), w->data.get() + keep_from, w->n - keep_from);
    std::vector<Window::Segment> segments;
    segments.push_back({0, kept});
    for (const Window::Segment& s : w->segments)
        if (s.at > keep_from) segments.push_back({s.at - keep_from, s.pos});
    w->segments = std::move(segments);
    w->n -= keep_from;
    while (w->n < w->cap) {
        Pos first;
        const size_t got = r.take(w->data.get() + w->n, w->cap - w->n, &first);
        if (got == 0) {
            w->ended = true;
            break;
        }
        const Window::Segment& last = w->segments.back();
        if (!(last.pos.slot == first.slot && last.pos.off + (w->n - last.at) == first.off))
            w->segments.push_back({w->n, first});
        w->n += got;
    }
}

void Salvager::take_found(const Window& w, const RecordHead& h, Found* f) const {
    f->head = h;
    f->at = canon(w.pos_of(h.start));
    f->data = canon(w.pos_of(h.data_start()));
    f->path.assign(reinterpret_cast<const char*>(w.data.get() + h.start), h.path_length);
}

// A head due at `p`: the test of the bytes there. When they are none,
// *skip_to is where the search goes on: past the first zero byte of the
// damaged head and its fixed part, so that no tail of its path is taken for
// a head of its own.
HeadTest Salvager::head_at(Pos p, Found* f, Pos* skip_to) {
    scan_reader_.set_mode(Undecided::AtHead);
    load(scan_reader_, p, &window_, 2 * RECORD_HEAD_MAX);
    scan_reader_.set_mode(Undecided::Scan);
    RecordHead h;
    const HeadTest t = test_record_head(window_.data.get(), window_.n, 0, true, &h);
    if (t == HeadTest::Head) {
        take_found(window_, h, f);
        return t;
    }
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(
        window_.data.get(), 0, std::min<size_t>(window_.n, RECORD_PATH_WRITTEN_MAX + 1)));
    size_t skip = 1;
    if (zero) skip = size_t(zero - window_.data.get()) + RECORD_HEAD_FIXED;
    skip = std::min(skip, window_.n);
    *skip_to = canon(window_.pos_of(skip));
    return t;
}

bool Salvager::scan(Reader& r, Window& w, Pos from, Found* f, Pos* end) {
    const Undecided mode = &r == &scan_reader_ ? Undecided::Scan : Undecided::Probe;
    r.set_mode(mode);
    load(r, from, &w, w.cap);
    for (;;) {
        RecordHead h;
        size_t resume = 0;
        if (find_record_head(w.data.get(), w.n, 0, &h, &resume)) {
            take_found(w, h, f);
            return true;
        }
        if (w.ended) {
            *end = canon(w.pos_of(w.n));
            return false;
        }
        if (&r == &scan_reader_) show_where(w.pos_of(resume));
        slide(r, &w, resume);
    }
}

Outcome Salvager::decode(const Found& f, dos::Stream* out, uint64_t cap, Undecided mode) {
    Reader& r = decode_reader_;
    r.set_mode(mode);
    r.seek(f.data);
    DecodeIo io{*this, r, out, cap, f.path};
    ProgressMeter meter{};
    meter.countdown = PROGRESS_INTERVAL;
    LzwState lzw{};
    RunLengthState run{};
    const lzw::DecodeStatus status = lzw::decode(decoder_tables, io, meter, f.head.size, lzw, run);
    Outcome o;
    o.produced = io.produced;
    o.kept = io.kept;
    o.damaged = io.is_damaged;
    o.damage = io.damage;
    if (status == lzw::DecodeStatus::Complete) {
        o.complete = true;
        o.data_xor = io.x;
        o.trailing = r.get();
        o.run_phase = run.phase;
    }
    o.end = r.pos();
    o.stop = r.stop();
    o.stop_slot = r.stop_slot();
    return o;
}

// The dry decoding of a record. Where it reaches a volume of several
// candidates, the one through which the record comes back whole (or that
// it crosses without a fault) is read.
Outcome Salvager::try_record(const Found& f) {
    for (;;) {
        const Outcome o = decode(f, nullptr, 0, Undecided::Stop);
        if (o.stop != Stop::Undecided) return o;
        const int k = o.stop_slot;
        int group = -1;
        for (size_t g = 0; g < slots_[k].groups.size() && group < 0; ++g) {
            slots_[k].chosen = int(g);
            const Outcome t = decode(f, nullptr, 0, Undecided::Probe);
            const bool crossed =
                k < t.end.slot || ((t.stop == Stop::Gap || t.stop == Stop::End) && t.end.slot == k);
            if (t.whole(f.head.size) || crossed) group = int(g);
            slots_[k].chosen = -1;
        }
        const char* how = "a record crossing into it comes back whole";
        if (group < 0) {
            group = choose_by_tail(k);
            how = "its bytes lead into the volume after it";
        }
        if (group < 0) {
            group = 0;
            how = nullptr;
        }
        decide(k, group, how);
    }
}

std::string Salvager::reason_of(const Outcome& o, const Found& f) const {
    auto stop_text = [&](const char* what) {
        if (o.stop == Stop::Gap)
            return std::string(what) + " in volume " + std::to_string(slots_[o.stop_slot].number) +
                   ", which is missing";
        return std::string(what) + " past the end of the last volume";
    };
    // The check that failed, in the order a restore makes them; salvage
    // words it for its report, with where the data went on.
    DamageReason why = DamageReason::Length;
    if (o.damaged)
        why = o.damage == lzw::Damage::InvalidCode ? DamageReason::InvalidCode
              : o.damage == lzw::Damage::TooLong   ? DamageReason::DataTooLong
                                                   : DamageReason::DataEnds;
    else if (o.trailing < 0 || uint8_t(o.trailing) != o.data_xor)
        why = DamageReason::TrailingCheck;
    else if (o.run_phase != 0)
        why = DamageReason::EndsInRun;
    else if (o.produced == f.head.size)
        return "damaged";
    switch (why) {
    case DamageReason::InvalidCode:
        return "an invalid code in the data";
    case DamageReason::DataTooLong:
        return "the data gives more bytes than its size";
    case DamageReason::DataEnds:
        return stop_text("the data goes on");
    case DamageReason::TrailingCheck:
        if (o.trailing < 0) return stop_text("its trailing check byte lies");
        return "the trailing check does not match";
    case DamageReason::EndsInRun:
        return "the data ends inside a run";
    default:
        return "the data gives " + std::to_string(o.produced) + " bytes, not " +
               std::to_string(f.head.size);
    }
}

void Salvager::flush_and_stamp(dos::Stream* out, const std::string& shown) {
    if (!dos::flush(out)) {
        const bool full = out->disk_full;
        dos::abandon_output(out);
        if (full) fail(CLI_FAILURE, "not enough space to restore " + shown);
        fail(CLI_FAILURE, "cannot write " + shown);
    }
    dos::set_time_date(out, g_state.time, g_state.date);
}

// A whole record's file takes its name (and attributes) here.
void Salvager::commit(dos::Stream* out, const std::string& shown) {
    dos::OutputFailure failure = dos::OutputFailure::None;
    if (!dos::commit_output(out, g_state.attribute, &failure))
        fail(CLI_FAILURE, "cannot write " + shown);
    check_extracted_writes(false);
}

// The host file an output stream becomes, as a path below OUTDIR.
std::string below_outdir(const dos::Stream* out) {
    std::string host = out->host_path;
    if (out->output) host = host.substr(0, host.rfind('/') + 1) + out->final_name;
    const std::string& root = g_run.out_host_dir;
    if (host.compare(0, root.size(), root) == 0 && host.size() > root.size() &&
        host[root.size()] == '/')
        return host.substr(root.size() + 1);
    return host;
}

Next Salvager::process(const Found& f) {
    RecordHeader header{};
    std::memcpy(header.path, f.path.data(), f.path.size());
    header.path[f.path.size()] = 0;
    for (size_t i = 0; i < f.path.size(); ++i)
        if (f.path[i] == '\\') header.name_offset = uint16_t(i + 1);
    header.attribute = f.head.attribute;
    header.time = f.head.time;
    header.date = f.head.date;
    header.size = f.head.size;
    header.method = f.head.method;
    take_record_header(header);
    const std::string shown = to_utf8(header.path);

    SalvagedRecord rec;
    rec.path = f.path;
    rec.size = f.head.size;
    rec.bytes = 0;
    rec.volume = slots_[f.at.slot].number;
    rec.offset = f.at.off;

    if (f.head.method != METHOD_LZW) {
        rec.state = SalvageState::Lost;
        rec.reason = "unknown method " + std::to_string(f.head.method);
        report_record(rec);
        return {f.data, f.data, false};
    }

    const Outcome o = try_record(f);
    Next next{f.data, o.end, false};
    if (o.whole(f.head.size)) {
        rec.state = SalvageState::Recovered;
        rec.bytes = f.head.size;
        next = {o.end, o.end, true};
        slots_[f.at.slot].records_recovered = true;
        for (int k = f.at.slot; k < o.end.slot; ++k)
            slots_[k].linked_to_next = true;
        dos::Stream* out = open_extracted_file();
        if (!out) {
            rec.not_written = g_run.last_warning;
        } else {
            rec.file = below_outdir(out);
            dos::set_buffer(out, g_state.file_buffer, STREAM_BUFFER_SIZE);
            const Outcome w = decode(f, out, f.head.size, Undecided::Stop);
            if (w.whole(f.head.size)) {
                flush_and_stamp(out, shown);
                commit(out, shown);
            } else {
                // The volume gave other bytes the second time: what was
                // written is not the record, and never takes its name.
                dos::abandon_output(out);
                rec.state = SalvageState::Lost;
                rec.bytes = 0;
                rec.file.clear();
                rec.reason = "its volume read differently the second time";
            }
        }
    } else {
        rec.bytes = std::min<uint64_t>(o.produced, f.head.size);
        rec.reason = reason_of(o, f);
        rec.state = rec.bytes > 0 ? SalvageState::Partial : SalvageState::Lost;
        if (rec.bytes > 0) {
            dos::Stream* out = open_partial_file();
            if (!out) {
                rec.not_written = g_run.last_warning;
            } else {
                rec.file = below_outdir(out) + ".partial";
                dos::set_buffer(out, g_state.file_buffer, STREAM_BUFFER_SIZE);
                decode(f, out, rec.bytes, Undecided::Stop);
                flush_and_stamp(out, shown);
                if (!keep_partial_file(out)) {
                    rec.file.clear();
                    rec.not_written = g_run.last_warning;
                }
            }
        }
        if (o.complete) {
            // The end of its data was found: the next record may begin
            // right after its trailing check.
            Found g;
            Pos skip;
            if (head_at(o.end, &g, &skip) == HeadTest::Head) next = {o.end, o.end, true};
        }
    }
    report_record(rec);
    return next;
}

void Salvager::skipped(Pos from, Pos to, const std::string& what) {
    from = canon(from);
    to = canon(to);
    for (int k = from.slot; k <= to.slot && k < int(slots_.size()); ++k) {
        const Slot& s = slots_[k];
        if (!s.present() || s.chosen < 0) continue;
        const uint64_t start = k == from.slot ? from.off : s.payload_start;
        const uint64_t end = k == to.slot ? to.off : slot_end(k, s.groups[s.chosen]);
        if (end > start) report_stretch({s.number, start, end - start, what});
    }
}

uint64_t Salvager::linear(Pos p) const {
    const Slot& s = slots_[p.slot];
    return slot_base_[p.slot] + (p.off > s.payload_start ? p.off - s.payload_start : 0);
}

void Salvager::show_where(Pos p) {
    g_state.progress_meter.processed = uint32_t(std::min<uint64_t>(linear(p), UINT32_MAX));
    show_progress();
}

void Salvager::run() {
    int first = 0;
    while (first < int(slots_.size()) && !slots_[first].present())
        ++first;
    if (first == int(slots_.size())) return;
    Pos pos = canon({first, slots_[first].payload_start});
    // Volume 1 begins with a record; any other volume may begin inside one.
    bool due = slots_[first].number == 1;
    Pos covered = pos;
    std::string what = due ? "" : "the rest of a record from the volume before";
    for (;;) {
        show_where(pos);
        Found f;
        bool have = false;
        Pos from = pos;
        if (due) {
            if (head_at(pos, &f, &from) == HeadTest::Head) {
                have = true;
                if (pos.slot > 0 && pos.off == slots_[pos.slot].payload_start)
                    slots_[pos.slot - 1].linked_to_next = true;
            } else {
                what = "where a record head is due";
            }
        }
        Pos end;
        if (!have && !scan(scan_reader_, window_, from, &f, &end)) {
            skipped(covered, end, what);
            // On with the volume after a missing one.
            int k = end.slot + 1;
            while (k < int(slots_.size()) && !slots_[k].present())
                ++k;
            if (end.slot + 1 >= int(slots_.size()) || k >= int(slots_.size()) ||
                scan_reader_.stop() == Stop::End)
                break;
            pos = covered = canon({k, slots_[k].payload_start});
            due = false;
            what = "the rest of a record from a missing volume";
            continue;
        }
        if (covered < f.at) skipped(covered, f.at, what);
        what.clear();
        const Next next = process(f);
        pos = next.pos;
        if (covered < next.covered) covered = next.covered;
        due = next.due;
        check_extracted_writes(false);
    }
}

int Salvager::finish() {
    // The last volume read says whether more were to follow.
    for (int k = int(slots_.size()) - 1; k >= 0; --k) {
        const Slot& s = slots_[k];
        if (!s.present()) continue;
        const Source& src = s.groups[s.chosen >= 0 ? s.chosen : 0];
        if (src.flag == VOLUME_FLAG_MORE)
            report_volume({s.number + 1, "",
                           "missing (volume " + std::to_string(s.number) + " says more follow)",
                           true});
        break;
    }
    for (size_t k = 0; k + 1 < slots_.size(); ++k) {
        const Slot& s = slots_[k];
        if (!s.present() || s.chosen < 0) continue;
        if (s.groups[s.chosen].flag > 0)
            note(int(k), origin_of(s.groups[s.chosen]),
                 "its header says it is the last volume, but later volumes were given", false);
    }
    // Every volume but the last fills its disk, and the disks of a set are
    // mostly alike: one that is shorter than another that is not the last
    // may have been cut.
    uint64_t longest = 0;
    int longest_number = 0;
    for (size_t k = 0; k + 1 < slots_.size(); ++k) {
        const Slot& s = slots_[k];
        if (!s.present() || s.chosen < 0) continue;
        if (s.groups[s.chosen].size > longest) {
            longest = s.groups[s.chosen].size;
            longest_number = s.number;
        }
    }
    for (size_t k = 0; k + 1 < slots_.size(); ++k) {
        const Slot& s = slots_[k];
        if (!s.present() || s.chosen < 0 || s.groups[s.chosen].flag != VOLUME_FLAG_MORE) continue;
        if (s.groups[s.chosen].size < longest)
            note(int(k), origin_of(s.groups[s.chosen]),
                 std::to_string(s.groups[s.chosen].size) + " bytes, shorter than volume " +
                     std::to_string(longest_number) + " (" + std::to_string(longest) +
                     " bytes) though more volumes follow it: it may have been cut",
                 false);
    }
    // A volume whose records came back but that, between two volumes that
    // were read, neither follows on from the one before it nor leads into
    // the one after it.
    for (size_t k = 1; k + 1 < slots_.size(); ++k) {
        const Slot& s = slots_[k];
        if (!s.present() || !s.records_recovered) continue;
        if (!slots_[k - 1].present() || !slots_[k + 1].present()) continue;
        if (slots_[k - 1].linked_to_next || s.linked_to_next) continue;
        note(int(k), origin_of(s.groups[s.chosen]),
             "no record crossing into it or out of it came back whole: it may be damaged at both "
             "ends, or belong to another archive (its records were checked on their own)",
             false);
    }
    int64_t total = -1;
    if (!slots_.empty() && slots_[0].number == 1 && slots_[0].present()) {
        const Source& src = slots_[0].groups[slots_[0].chosen >= 0 ? slots_[0].chosen : 0];
        if (src.total_known) total = src.total_size;
    }
    return report_end(total);
}

const char* const HELP_SALVAGE =
    "usage: dorpak-cli salvage SOURCE... --to OUTDIR [--overwrite] [--json]\n"
    "\n"
    "Gets every intact file out of a damaged or incomplete archive. A SOURCE is\n"
    "a directory holding volumes ARCHIWUM.A01, ARCHIWUM.A02, ... or floppy\n"
    "images of them, a volume file, or a floppy image file; several are read in\n"
    "the order of their volume numbers. Salvage never\n"
    "stops at damage: past a damaged record, a missing, cut or foreign volume or\n"
    "unreadable sectors it finds the next record head and goes on. A record is\n"
    "written below OUTDIR, as extract writes it, only when its data decodes to\n"
    "its end and both its trailing check and its length match; of a damaged\n"
    "record what decoded before the damage is kept as NAME.partial. Existing\n"
    "files are not overwritten unless --overwrite.\n"
    "\n"
    "The report on standard output (or as JSON with --json) names every record\n"
    "found (recovered, partial with the bytes kept of its size, or lost: head\n"
    "found but data lost), every stretch that held nothing recognisable\n"
    "(volume, offset, length) and every missing or unused volume, and ends with\n"
    "the counts. Exit status 0 when every record came back whole and nothing\n"
    "was skipped, 1 otherwise.\n";

} // namespace

int command_salvage(const std::vector<std::string>& args) {
    Arguments a;
    std::string error;
    if (!parse_arguments(args,
                         {{"--to", "a directory"}, {"--overwrite", nullptr}, {"--json", nullptr}},
                         &a, &error))
        usage_error(error, HELP_SALVAGE);
    if (a.help) {
        std::fputs(HELP_SALVAGE, stdout);
        return CLI_OK;
    }
    if (a.operands.empty()) usage_error("no SOURCE given", HELP_SALVAGE);
    const std::string* to = a.value("--to");
    if (!to) usage_error("no output directory given (--to)", HELP_SALVAGE);
    g_run.overwrite = a.has("--overwrite");
    g_run.json = a.has("--json");
    std::vector<VolumeFile> volumes;
    if (!collect_volumes(a.operands, &volumes, &error)) usage_error(error, HELP_SALVAGE);
    if (volumes.empty()) usage_error("no volume ARCHIWUM.Ann in the SOURCEs given", HELP_SALVAGE);
    char absolute[4096];
    if (!platform::absolute_host_path(to->c_str(), absolute, sizeof absolute) ||
        !platform::make_host_directories(absolute))
        usage_error("cannot make the output directory " + *to, HELP_SALVAGE);
    g_run.out_host_dir = absolute;

    common_setup();
    // Relative record paths go below the current drive C:.
    map_output_drive('C');
    dos::select_drive(2);
    // The files are synced all at once at the end.
    dos::set_verify_flag(false);

    report_start();
    auto salvager = std::make_unique<Salvager>();
    salvager->set_up(volumes);
    salvager->run();
    check_extracted_writes(true);
    clear_progress_line();
    if (!platform::sync_file_system(g_run.out_host_dir.c_str()))
        fail(CLI_FAILURE, "cannot write the salvaged files to their disk");
    return salvager->finish();
}

} // namespace cli
