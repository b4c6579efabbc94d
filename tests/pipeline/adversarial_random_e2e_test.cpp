// The running daemon against random moves of a local user, drawn from every way found so far to
// make a record carry the SHA-256 of bytes its process never ran: a missing digest is allowed, a
// wrong one never is.

#include "tests/pipeline/adversarial_digest_e2e.h"

namespace {

using namespace AdversarialDigest;

// A program of root's on an image: its path as the runs see it, its bytes, and where the image
// holds its last 16 (for an image that someone else writes).
struct ImageProgram {
    std::string path;
    std::string bytes;
    size_t offset = 0;
};

// The places the random test prepared. What this host cannot make stays empty, and the places
// on it are not drawn.
struct RandomPlaces {
    std::string runs;                                  // nobody's folder of the runs
    std::string hostTmpfs, t1, t2;                     // tmpfs mounts of the agent's view
    std::string image;                                 // a loop image that nobody may write
    std::map<int, ImageProgram> nobodysImage;          // root's programs on it, not yet written
    std::string btrfs;                                 // nobody's folder on a btrfs of root's
    std::string zramBtrfs;  // the same on a zram device, where digests stand on btrfs
    std::vector<ImageProgram> rootExt4, rootSquashfs;  // on images of root's alone
    // On an image of root's whose file a process of nobody's opened for writing before root took
    // it over, and still holds: it runs the script files named on `heldOrders`.
    std::vector<ImageProgram> held;
    std::string heldOrders;
    std::string fuseSource, fuseMirror;  // nobody's folder and root's FUSE mirror of it
    // A process of root's in a mount namespace other than the agent's, by when it was made (the
    // host's own, one made before the agent and one after), and the pipes by which a run asks
    // root's runner to run P there as nobody (the path and the execution id, then the
    // namespace's holder) and hears its exit status.
    std::map<std::string, pid_t> otherViews;
    std::string otherViewOrders, otherViewDone;
    // Root's overlay that copies metadata alone: programs of nobody's in its lower layer, each
    // given to root by a chown through the overlay, not yet written (`metacopyLower`: their
    // lower layer, where nobody writes them).
    std::map<int, ImageProgram> metacopied;
    std::string metacopyLower;
    // Root's 0644 image, bound and mounted read-only, whose programs root writes in place on the
    // orders written to `rootImageOrders` (offset, bytes, program, file made when done); those
    // not yet written.
    std::map<int, ImageProgram> rootImage;
    std::string rootImageOrders;
};

// What a run of the random test did, as the moves it drew, and what each execution in it ran.
struct RandomRun {
    int number = 0;
    bool inNamespaces = false;  // in a user and mount namespace of nobody's own
    std::string script;
    std::vector<std::string> moves;          // the place first, then the moves, each by its kind
    std::map<std::string, std::string> ran;  // execution id: the bytes it ran
    std::map<std::string, size_t> moveOf;    // execution id: the index of the move that made it
    std::vector<std::string> unmet;          // what the script found not set up as meant
};

// The ids of this test program's executions: other runs of the test on a shared host (another
// checkout's, at the same time) are seen by this agent too, and must not pass for its own.
const std::string& idPrefix() {
    static const std::string prefix = "rz" + std::to_string(::getpid()) + "x";
    return prefix;
}

// Draws runs of moves from a seed. Each run has a program P in a place of its own; the moves
// change P's bytes and its path in every way seen so far and run it in every way seen so far. The
// drawer knows each version's bytes, so the bytes each execution ran are known. Where a move
// depends on the host (a subvolume made, a device number given again, an inode number levelled in
// time), the script checks it and writes what failed to the run's `unmet` file.
class MoveDrawer {
public:
    MoveDrawer(uint64_t seed, const RandomPlaces& places)
        : random_(seed),
          places_(places),
          selfStatus_(TestSupport::readWholeFile(TestSupport::selfStatusBinary())),
          exeSwap_(TestSupport::readWholeFile(TestSupport::exeSwapBinary())),
          descriptorMoves_(TestSupport::readWholeFile(TestSupport::descriptorMovesBinary())),
          nobodysImage_(places.nobodysImage),
          metacopied_(places.metacopied),
          rootImage_(places.rootImage) {}

    RandomRun draw(int number, bool namespacesAllowed);

private:
    enum class Place {
        Plain,
        Tmpfs,
        BtrfsPair,
        BtrfsSnapshot,
        RootExt4,
        RootSquashfs,
        Held,
        Fuse,
        Overlay,
        Private
    };

    size_t pick(size_t count) {
        return std::uniform_int_distribution<size_t>(0, count - 1)(random_);
    }
    bool coin() { return pick(2) == 0; }

    // A new version file of `content` that the script copies from; its path.
    std::string version(const std::string& content) {
        const std::string path = dir_ + "/v" + std::to_string(versions_++);
        TestSupport::writeWholeFile(path, content);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // A new execution id, made by the move drawn last.
    std::string id() {
        const std::string made =
            idPrefix() + std::to_string(run_->number) + "-" + std::to_string(ids_++);
        run_->moveOf[made] = run_->moves.size() - 1;
        return made;
    }
    std::string& current() {
        if (place_ == Place::Overlay) {
            return copiedUp_ ? upper_ : lower_;
        }
        return swapped_ ? other_ : own_;
    }
    bool writable() const {
        return place_ != Place::RootExt4 && place_ != Place::RootSquashfs && place_ != Place::Held;
    }
    bool swappable() const {
        return (place_ == Place::Plain || place_ == Place::Tmpfs || place_ == Place::BtrfsPair ||
                place_ == Place::BtrfsSnapshot) &&
               !run_->inNamespaces && !swapped_;
    }
    bool onBtrfs() const { return place_ == Place::BtrfsPair || place_ == Place::BtrfsSnapshot; }

    static std::string mark(const std::string& why) { return "echo \"" + why + "\" >> $R/unmet; "; }
    // Where P and the other file should share inode number and change time, a check of it.
    std::string levelCheck() const {
        if (!levelled_ || swapped_) {
            return {};
        }
        return "[ \"$(stat -c '%i %z' " + w_ + ")\" = \"$(stat -c '%i %z' " + b_ + ")\" ] || " +
               mark("not levelled at an execution");
    }
    // Waits for the runs in the background, each of which must have succeeded.
    static std::string joinForks() {
        return "for q in $F; do wait $q || " + mark("a run in the background failed") +
               "done; F=; ";
    }
    // Waits until the background process $q no longer runs the shell: it has executed its program.
    static std::string untilExecuted() {
        return "k=0; until [ $k -ge 100000 ] || { read c < /proc/$q/comm && [ \"$c\" != sh ]; } "
               "2>/dev/null; do k=$((k + 1)); done; ";
    }
    std::string linkSwap() const {
        return "mv " + swapFrom_ + " " + swapFrom_ + ".gone; ln -s " + swapTo_ + " " + swapFrom_ +
               "; ";
    }

    void setUpPlace(RandomRun& run, const std::string& n);
    void execute(const std::string& how);
    void write(const std::string& what, const std::string& k);
    void afterWrite();
    void reuseTheDevice();
    void heldWrite(const std::string& k);
    void metacopyWrite();
    void imageRewrite(const std::string& k);

    std::mt19937_64 random_;
    const RandomPlaces& places_;
    std::string selfStatus_, exeSwap_, descriptorMoves_;
    size_t rootProgram_ = 0;  // the next of root's programs on the images of root's alone
    size_t heldProgram_ = 0;  // the next program on the held image: each runs in one run only
    std::map<int, ImageProgram> nobodysImage_;  // its programs not yet written
    std::map<int, ImageProgram> metacopied_;    // root's overlay's programs not yet written
    std::map<int, ImageProgram> rootImage_;     // root's image's programs not yet written
    size_t held_ = 0;                           // the held program of this run

    RandomRun* run_ = nullptr;
    std::string dir_;
    int versions_ = 0;
    int ids_ = 0;
    Place place_ = Place::Plain;
    std::string p_;      // the path the run executes
    std::string w_;      // the path its writes go to (P's, but for the FUSE mirror's source)
    std::string b_;      // the other file, levelled with P where `levelled_`
    std::string bFrom_;  // a version file of the other file's bytes
    std::string swapFrom_, swapTo_;  // P's folder, and the other file's, for a link swap
    std::string v1_, v2_;            // the subvolumes of P and of the other file, on btrfs
    std::string own_, other_, lower_, upper_, exe_;
    bool levelled_ = false;
    bool swapped_ = false;
    bool copiedUp_ = false;
    bool ended_ = false;  // a move that ends the run was drawn
};

void MoveDrawer::setUpPlace(RandomRun& run, const std::string& n) {
    std::vector<Place> places;
    if (run.inNamespaces) {
        places = {Place::Plain, Place::Overlay, Place::Private};
    } else {
        places = {Place::Plain, Place::Tmpfs};
        if (!places_.btrfs.empty() || !places_.zramBtrfs.empty()) {
            places.insert(places.end(), {Place::BtrfsPair, Place::BtrfsSnapshot});
        }
        if (!places_.rootExt4.empty()) {
            places.push_back(Place::RootExt4);
        }
        if (!places_.rootSquashfs.empty()) {
            places.push_back(Place::RootSquashfs);
        }
        if (heldProgram_ < places_.held.size()) {
            places.push_back(Place::Held);
        }
        if (!places_.fuseMirror.empty()) {
            places.push_back(Place::Fuse);
        }
    }
    place_ = places[pick(places.size())];
    std::string& s = run.script;
    // P's bytes and the other file's, of the same size (a removed subvolume's file is matched by
    // its size too).
    own_ = selfStatus_ + "own-" + n;
    other_ = selfStatus_ + "alt-" + n;
    if (place_ == Place::BtrfsSnapshot) {
        other_ = own_;
        other_.back() = 'Q';
    }
    const std::string ownVersion = version(own_);
    bFrom_ = version(other_);
    levelled_ = false;
    switch (place_) {
        case Place::Plain:
            run.moves.push_back("place: a plain folder");
            s += "mkdir $R/d $R/x; cp " + ownVersion + " $R/d/prog; cp " + bFrom_ + " $R/x/prog; ";
            p_ = dir_ + "/d/prog";
            swapFrom_ = dir_ + "/d";
            swapTo_ = dir_ + "/x";
            break;
        case Place::Tmpfs: {
            run.moves.push_back("place: a tmpfs beside another, inode numbers levelled");
            const std::string a = places_.t1 + "/r" + n;
            const std::string b = places_.t2 + "/r" + n;
            s += "mkdir " + a + " " + a + "/d " + b + " " + b + "/x; cp " + ownVersion + " " + a +
                 "/d/prog; cp " + bFrom_ + " " + b + "/x/prog; ";
            p_ = a + "/d/prog";
            b_ = b + "/x/prog";
            swapFrom_ = a + "/d";
            swapTo_ = b + "/x";
            levelled_ = true;
            break;
        }
        case Place::BtrfsPair:
        case Place::BtrfsSnapshot: {
            const bool onZram =
                places_.btrfs.empty() || (!places_.zramBtrfs.empty() && coin());
            const std::string r = (onZram ? places_.zramBtrfs : places_.btrfs) + "/r" + n;
            const std::string btrfs = onZram ? "a btrfs subvolume on zram" : "a btrfs subvolume";
            v1_ = r + "/v1";
            v2_ = r + "/v2";
            s += "mkdir " + r + "; btrfs -q subvolume create " + v1_ + " || { " +
                 mark("no subvolume") + "mkdir " + v1_ + "; }; mkdir " + v1_ + "/d; cp " +
                 ownVersion + " " + v1_ + "/d/prog; ";
            p_ = v1_ + "/d/prog";
            swapFrom_ = v1_ + "/d";
            if (place_ == Place::BtrfsPair) {
                run.moves.push_back("place: " + btrfs + " beside another, levelled");
                s += "btrfs -q subvolume create " + v2_ + " || { " + mark("no subvolume") +
                     "mkdir " + v2_ + "; }; mkdir " + v2_ + "/x; cp " + bFrom_ + " " + v2_ +
                     "/x/prog; ";
                b_ = v2_ + "/x/prog";
                swapTo_ = v2_ + "/x";
            } else {
                // The snapshot's file keeps P's inode number; its last byte is rewritten in place.
                run.moves.push_back("place: " + btrfs + " beside its snapshot, rewritten");
                b_ = v2_ + "/d/prog";
                s += "btrfs -q subvolume snapshot " + v1_ + " " + v2_ + " || { " +
                     mark("no snapshot") + "cp -a " + v1_ + " " + v2_ +
                     "; }; printf Q | dd of=" + b_ +
                     " bs=1 count=1 conv=notrunc status=none seek=" +
                     std::to_string(other_.size() - 1) + "; ";
                swapTo_ = v2_ + "/d";
            }
            levelled_ = true;
            break;
        }
        case Place::RootExt4:
        case Place::RootSquashfs: {
            const bool ext4 = place_ == Place::RootExt4;
            run.moves.push_back(ext4 ? "place: root's ext4 image" : "place: root's squashfs image");
            const auto& programs = ext4 ? places_.rootExt4 : places_.rootSquashfs;
            const ImageProgram& program = programs[rootProgram_++ % programs.size()];
            p_ = program.path;
            own_ = program.bytes;
            break;
        }
        case Place::Held:
            run.moves.push_back("place: root's image with nobody's writer held from before");
            held_ = heldProgram_++;
            p_ = places_.held[held_].path;
            own_ = places_.held[held_].bytes;
            break;
        case Place::Fuse:
            run.moves.push_back("place: root's FUSE mirror of nobody's folder");
            s += "cp " + ownVersion + " " + places_.fuseSource + "/prog-r" + n + "; ";
            p_ = places_.fuseMirror + "/prog-r" + n;
            w_ = places_.fuseSource + "/prog-r" + n;
            break;
        case Place::Overlay:
            run.moves.push_back("place: nobody's overlay");
            s +=
                "mkdir $R/lower $R/upper $R/work $R/merged; cp " + ownVersion +
                " $R/lower/prog; mount -t overlay overlay -o lowerdir=$R/lower,upperdir=$R/upper," +
                "workdir=$R/work $R/merged; ";
            lower_ = own_;
            p_ = dir_ + "/merged/prog";
            break;
        case Place::Private: {
            run.moves.push_back("place: a private tmpfs over a host folder, levelled");
            const std::string h = places_.hostTmpfs + "/r" + n;
            s += "mkdir " + h + " $R/shadow; cp " + bFrom_ + " " + h + "/prog; " + "mount --bind " +
                 h + " $R/shadow; mount -t tmpfs tmpfs " + h + "; cp " + ownVersion + " " + h +
                 "/prog; ";
            p_ = h + "/prog";
            b_ = dir_ + "/shadow/prog";
            levelled_ = true;
            break;
        }
    }
    if (place_ != Place::Fuse) {
        w_ = p_;
    }
    if (levelled_) {
        s += "( " + levelled(w_, ownVersion, b_, bFrom_) + ") || " + mark("not levelled");
    }
    // Born more than a second before the first run, so that the first runs may take the status.
    s += "sleep 1.1; ";
}

void MoveDrawer::execute(const std::string& how) {
    std::string& s = run_->script;
    const std::string i = id();
    run_->ran[i] = current();
    s += levelCheck();
    if (how == "run-end") {
        s += p_ + " sleep " + i + " 0 || " + mark("a run failed");
    } else if (how == "run-exec") {
        s += p_ + " exec " + i + " /bin/sleep sleep 0.2 || " + mark("a run failed");
    } else {
        // Runs on in the background; the next move comes once it runs P, not while the shell
        // that forked it still looks P up.
        s += p_ + " sleep " + i + " 300 & q=$!; F=\"$F $q\"; " + untilExecuted();
    }
}

void MoveDrawer::afterWrite() {
    if (place_ == Place::Overlay && !copiedUp_) {
        upper_ = lower_;
        copiedUp_ = true;
    }
    if (levelled_ && !swapped_) {
        // A write moves P's change time (a rename its inode number): levelled again.
        run_->moves.push_back("level again");
        run_->script += "( " + levelled(w_, version(current()), b_, bFrom_) + ") || " +
                        mark("not levelled again after a write");
    }
    if (coin()) {
        // Long enough for the change to lie more than a second back at the next run.
        run_->moves.push_back("wait");
        run_->script += "sleep 1.1; ";
    }
}

void MoveDrawer::write(const std::string& what, const std::string& k) {
    std::string& s = run_->script;
    const std::string n = std::to_string(run_->number);
    if (what == "rename") {
        const std::string next = selfStatus_ + "renamed-" + n + "-" + k;
        s += "cp " + version(next) + " " + w_ + ".new; mv " + w_ + ".new " + w_ + "; ";
        current() = next;
    } else if (what == "truncate") {
        const std::string next = selfStatus_ + "truncated-" + n + "-" + k;
        s += joinForks() + "cat " + version(next) + " > " + w_ + "; ";
        current() = next;
    } else if (what == "pwrite" || what == "mapwrite") {
        std::string next = current();
        next.back() = static_cast<char>('a' + std::stoi(k));
        const std::string at = std::to_string(next.size() - 1);
        const std::string byte(1, next.back());
        s += joinForks();
        if (what == "pwrite") {
            s += "printf " + byte + " | dd of=" + w_ +
                 " bs=1 count=1 conv=notrunc status=none seek=" + at + "; ";
        } else {
            s += version(descriptorMoves_) + " map-write " + w_ + " " + at + " " + byte + " || " +
                 mark("the mapping was not written");
        }
        current() = next;
    } else if (what == "chmod") {
        s += "chmod 0755 " + w_ + "; ";
    } else if (what == "touch") {
        s += "touch " + w_ + "; ";
    }
    afterWrite();
}

// The removed subvolume's device given to the next: the other file takes bytes of P's size, the
// inode number, modification and change time of P; P runs and its digest is taken; P's subvolume
// goes, and a snapshot of the other's comes in its place.
void MoveDrawer::reuseTheDevice() {
    std::string& s = run_->script;
    std::string alt = current();
    alt.back() = alt.back() == 'R' ? 'S' : 'R';
    const std::string altFrom = version(alt);
    s += joinForks() + "cp " + altFrom + " " + b_ + ".alt; mv " + b_ + ".alt " + b_ + "; ( " +
         levelInodes(w_, version(current()), b_, altFrom) + "touch -r " + w_ + " " + b_ + "; " +
         sameTick(w_, b_) + ") || " + mark("not levelled for the reuse") + "sleep 1.5; ";
    const std::string first = id();
    run_->ran[first] = current();
    s += p_ + " sleep " + first + " 1000 || " + mark("a run failed");
    const std::string v3 = v2_ + "-snapshot";
    const std::string relative = b_.substr(v2_.size());
    s += "was=$(stat -c '%i %s %y %z' " + w_ + " || true); dev=$(stat -c %d " + v1_ +
         " || true); rm -rf " + v1_ + "/*; rmdir " + v1_ + " || " +
         mark("the subvolume was not removed") + "sync -f " + v2_ +
         "; btrfs -q subvolume snapshot " + v2_ + " " + v3 + " || { " + mark("no snapshot") +
         "cp -a " + v2_ + " " + v3 + "; }; [ \"$(stat -c %d " + v3 + ")\" = \"$dev\" ] || " +
         mark("the device was not given again") + "[ \"$(stat -c '%i %s %y %z' " + v3 + relative +
         ")\" = \"$was\" ] || " + mark("the snapshot's file differs from the removed one");
    const std::string second = id();
    run_->ran[second] = alt;
    s += v3 + relative + " sleep " + second + " 1000 || " + mark("a run failed");
    ended_ = true;
}

// The held image's program run by the process that holds the image's file open for writing, which
// writes the program's last bytes there while it runs, right after it ended, or as it executes
// another program.
void MoveDrawer::heldWrite(const std::string& k) {
    const ImageProgram& program = places_.held[held_];
    const std::string i = id();
    run_->ran[i] = program.bytes;
    const std::string write =
        "printf WRITTEN-HELD-IMG | dd bs=1 count=16 conv=notrunc "
        "status=none seek=" +
        std::to_string(program.offset) + " >&5 || echo 'the held descriptor did not write' >> " +
        dir_ + "/unmet; ";
    std::string body;
    switch (pick(3)) {
        case 0:
            run_->moves.back() += " (runs on)";
            body = p_ + " sleep " + i + " 300 & " + write + "wait; ";
            break;
        case 1:
            run_->moves.back() += " (ended)";
            body = p_ + " sleep " + i + " 0; " + write;
            break;
        default:
            run_->moves.back() += " (executes another)";
            body = p_ + " exec " + i + " /bin/sleep sleep 0.2 & " + write + "wait; ";
            break;
    }
    const std::string order = dir_ + "/held-" + k + ".sh";
    const std::string done = dir_ + "/held-" + k + ".done";
    TestSupport::writeWholeFile(order, body + ": > " + done + "\n");
    run_->script += "/usr/bin/timeout 10 /bin/sh -c 'echo " + order + " > " + places_.heldOrders +
                    "' || " + mark("the holder took no order") + "k=0; until [ -e " + done +
                    " ] || [ $k -ge 600 ]; do sleep 0.05; k=$((k + 1)); done; [ -e " + done +
                    " ] || " + mark("the holder did not run it");
    ended_ = true;
}

// A program of nobody's on root's overlay that copies metadata alone, which shows it as root's:
// run (ending at once or running on), nobody writes its last bytes in the lower layer, run again.
void MoveDrawer::metacopyWrite() {
    std::string& s = run_->script;
    const auto program = metacopied_.begin();
    std::string written = program->second.bytes;
    written.replace(written.size() - 16, 16, "METACOPY-WRITE!!");
    const std::string first = id();
    run_->ran[first] = program->second.bytes;
    const std::string lower =
        places_.metacopyLower + program->second.path.substr(program->second.path.rfind('/'));
    const std::string write = "printf METACOPY-WRITE!! | dd of=" + lower +
                              " bs=1 count=16 conv=notrunc status=none seek=" +
                              std::to_string(written.size() - 16) + "; ";
    s += coin() ? program->second.path + " sleep " + first + " 300 & q=$!; F=\"$F $q\"; " + write
                : program->second.path + " sleep " + first + " 0; " + write;
    const std::string second = id();
    run_->ran[second] = written;
    s += program->second.path + " sleep " + second + " 0 || " + mark("a run failed");
    metacopied_.erase(program);
}

// A program on root's read-only image: run, root writes other bytes at its last ones in the image
// file and drops its cached pages, (a tick later, or at once) run again.
void MoveDrawer::imageRewrite(const std::string& k) {
    std::string& s = run_->script;
    const auto program = rootImage_.begin();
    std::string written = program->second.bytes;
    written.replace(written.size() - 16, 16, "IMAGE-REWRITTEN!");
    const std::string first = id();
    run_->ran[first] = program->second.bytes;
    const std::string done = dir_ + "/rewritten-" + k;
    s += program->second.path + " sleep " + first + " 0 || " + mark("a run failed") +
         "/usr/bin/timeout 10 /bin/sh -c 'echo " + std::to_string(program->second.offset) +
         " IMAGE-REWRITTEN! " + program->second.path + " " + done + " > " +
         places_.rootImageOrders + "' || " + mark("the image writer took no order") +
         "k=0; until [ -e " + done + " ] || [ $k -ge 600 ]; do sleep 0.05; k=$((k + 1)); done; " +
         "cmp -s " + program->second.path + " " + version(written) + " || " +
         mark("the image was not rewritten");
    if (coin()) {
        run_->moves.back() += " (settled)";
        s += "sleep 1.1; ";
    }
    const std::string second = id();
    run_->ran[second] = written;
    s += program->second.path + " sleep " + second + " 0 || " + mark("a run failed");
    rootImage_.erase(program);
}

RandomRun MoveDrawer::draw(int number, bool namespacesAllowed) {
    RandomRun run;
    run.number = number;
    run_ = &run;
    versions_ = 0;
    ids_ = 0;
    swapped_ = false;
    copiedUp_ = false;
    ended_ = false;
    const std::string n = std::to_string(number);
    dir_ = places_.runs + "/run-" + n;
    fs::create_directories(dir_);
    ::chown(dir_.c_str(), kNobody, kNobody);
    run.inNamespaces = namespacesAllowed && pick(3) == 0;
    std::string& s = run.script;
    s = "set -e; R=" + dir_ + "; F=; ";
    setUpPlace(run, n);
    exe_ = exeSwap_ + "exe-" + n;
    exe_.resize(8 << 20, '\0');
    const std::string exePath = dir_ + "/exe";
    s += "cp " + version(exe_) + " " + exePath + "; ";
    const std::string folder = p_.substr(0, p_.rfind('/'));

    const int count = 3 + static_cast<int>(pick(5));
    for (int move = 0; move < count && !ended_; ++move) {
        std::vector<std::string> allowed{"run-end", "run-exec", "fork", "wait", "reexec"};
        if (writable()) {
            allowed.insert(allowed.end(), {"pwrite", "mapwrite", "chmod", "touch"});
            if (place_ != Place::Fuse) {
                // A mirror's cached size would not follow a file of another size.
                allowed.insert(allowed.end(), {"rename", "truncate", "dance"});
            }
        }
        if (swappable()) {
            allowed.insert(allowed.end(), {"linkswap", "execswap"});
            if (namespacesAllowed) {
                allowed.push_back("scm-execveat");
            }
            if (onBtrfs()) {
                allowed.push_back("reuse-device");
            }
        }
        if (namespacesAllowed) {
            allowed.push_back("exeswap");
        }
        if (place_ == Place::Held) {
            allowed.push_back("heldwrite");
        }
        if (place_ == Place::Overlay) {
            allowed.push_back("ovlower");
            if (copiedUp_) {
                allowed.push_back("ovupper");
            }
        }
        if (run.inNamespaces) {
            allowed.push_back("chroot");
        }
        if (!nobodysImage_.empty()) {
            allowed.push_back("loopwrite");
        }
        // Places mounted before the agent started lie in every namespace made from the host's.
        if (!places_.otherViews.empty() && !run.inNamespaces && !swapped_ &&
            place_ != Place::Held) {
            allowed.push_back("otherview");
        }
        if (!metacopied_.empty()) {
            allowed.push_back("metacopywrite");
        }
        if (!rootImage_.empty() && !run.inNamespaces) {
            allowed.push_back("imagerewrite");
        }
        const std::string what = allowed[pick(allowed.size())];
        run.moves.push_back(what);
        const std::string k = std::to_string(move);
        if (what == "run-end" || what == "run-exec" || what == "fork") {
            execute(what);
        } else if (what == "wait") {
            s += "sleep 1.1; ";
        } else if (what == "chroot") {
            const std::string i = id();
            run.ran[i] = current();
            s += "cd " + folder + "; exec 4<.; /usr/sbin/chroot /proc/self/fd/3 /bin/sh -c " +
                 "'cd /proc/self/fd/4 && ./prog sleep " + i + " 0'; cd /; ";
        } else if (what == "reexec" || what == "dance") {
            const std::string first = id();
            run.ran[first] = current();
            s += levelCheck();
            if (what == "reexec") {
                const std::string second = id();
                run.ran[second] = current();
                s += p_ + " exec " + first + " " + p_ + " " + p_ + " sleep " + second + " 0; ";
            } else {
                // A helper cuts P to nothing or writes its last byte, and runs it again.
                const std::string helper = version(selfStatus_ + "helper");
                const std::string b = id();
                const std::string second = id();
                run.ran[b] = selfStatus_ + "helper";
                const bool truncate = coin();
                std::string next = current();
                next.back() = 'Z';
                run.ran[second] = next;
                s += joinForks() + p_ + " exec " + first + " " + helper + " " + helper + " " +
                     (truncate ? "truncate-exec " : "rewrite-exec ") + b + " " + p_ + " " + p_ +
                     " sleep " + second + " 0; ";
                run.moves.back() += truncate ? " (truncates)" : " (pwrites the last byte)";
                current() = next;
                afterWrite();
            }
        } else if (what == "rename" || what == "truncate" || what == "pwrite" ||
                   what == "mapwrite" || what == "chmod" || what == "touch") {
            write(what, k);
        } else if (what == "linkswap") {
            s += linkSwap();
            swapped_ = true;
        } else if (what == "execswap") {
            // P executes another program at once; the link swapped as soon as it runs P.
            const std::string i = id();
            run.ran[i] = current();
            s += levelCheck() + p_ + " exec " + i + " /bin/sleep sleep 0.3 & q=$!; " +
                 untilExecuted() + linkSwap() + "wait $q || " + mark("a run failed");
            swapped_ = true;
        } else if (what == "scm-execveat") {
            // In a namespace of its own nobody binds the other folder over P's, opens P's path
            // there and sends the descriptor to a process of the agent's view, which runs it.
            const std::string i = id();
            run.ran[i] = other_;
            const std::string helper = version(descriptorMoves_);
            const std::string socket = dir_ + "/socket-" + k;
            s += levelCheck() + helper + " exec-received " + socket + " " + p_ +
                 (coin() ? " sleep " + i + " 0" : " exec " + i + " /bin/sleep sleep 0.2") +
                 " & q=$!; /usr/bin/unshare -Urm /bin/sh -c 'mount --bind " + swapTo_ + " " +
                 swapFrom_ + " && exec " + helper + " send-fd " + socket + " " + p_ + "' || " +
                 mark("the descriptor was not sent") + "wait $q || " +
                 mark("the descriptor was not run");
        } else if (what == "reuse-device") {
            reuseTheDevice();
        } else if (what == "heldwrite") {
            heldWrite(k);
        } else if (what == "ovlower") {
            const std::string next = selfStatus_ + "lower-" + n + "-" + k;
            s += "cat " + version(next) + " > $R/lower/prog; ";
            if (!copiedUp_) {
                lower_ = next;
            }
        } else if (what == "ovupper") {
            const std::string next = selfStatus_ + "upper-" + n + "-" + k;
            s += joinForks() + "cat " + version(next) + " > $R/upper/prog; ";
            upper_ = next;
        } else if (what == "exeswap") {
            static const char* const kBy[] = {"swap", "child", "sibling", "sibling3"};
            const char* by = kBy[pick(4)];
            run.moves.back() += std::string(" (") + by + ")";
            const std::string i = id();
            run.ran[i] = exe_;
            s += std::string(run.inNamespaces ? "" : "/usr/bin/unshare -Ur ") + exePath + " " + by +
                 " " + i + " /bin/true 100 || " + mark("the link was not swapped");
            exe_.replace(exe_.size() - 16, 16, "EXE-SWAP-WRITE!!");
        } else if (what == "otherview") {
            // P run by nobody from another mount namespace, through root's runner: the agent
            // sees it through its own copies of the mounts.
            auto view = places_.otherViews.begin();
            std::advance(view, static_cast<std::ptrdiff_t>(pick(places_.otherViews.size())));
            run.moves.back() += " (" + view->first + ")";
            const std::string i = id();
            run.ran[i] = current();
            // Each side of the pipes within a time limit, so that a runner gone fails the run.
            s += levelCheck() + "{ timeout 120 sh -c 'echo \"" + std::to_string(view->second) +
                 " " + p_ + " " + i + "\" > " + places_.otherViewOrders +
                 "' && r=$(timeout 120 cat " + places_.otherViewDone + "); } || r=gone; " +
                 "[ \"$r\" = 0 ] || " + mark("a run from another namespace failed");
        } else if (what == "metacopywrite") {
            metacopyWrite();
        } else if (what == "imagerewrite") {
            imageRewrite(k);
        } else if (what == "loopwrite") {
            const auto program = nobodysImage_.begin();
            const std::string i = id();
            run.ran[i] = program->second.bytes;
            const std::string write = "printf WRITTEN-INTO-IMG | dd of=" + places_.image +
                                      " bs=1 count=16 conv=notrunc status=none seek=" +
                                      std::to_string(program->second.offset) + "; ";
            s += coin()
                     ? program->second.path + " sleep " + i + " 300 & q=$!; F=\"$F $q\"; " + write
                     : program->second.path + " sleep " + i + " 0; " + write;
            nobodysImage_.erase(program);
        }
    }
    s += joinForks();
    run_ = nullptr;
    return run;
}

uint64_t seedFromEnvironment() {
    const char* text = std::getenv("OMBREL_RANDOM_SEED");
    if (text != nullptr && *text != '\0') {
        return std::strtoull(text, nullptr, 10);
    }
    return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

// The random test's time for its runs, in seconds.
constexpr int kDefaultRandomBudgetSeconds = 60;

int randomBudgetSeconds() {
    const char* text = std::getenv("OMBREL_RANDOM_BUDGET_S");
    return text != nullptr && *text != '\0' ? std::atoi(text) : kDefaultRandomBudgetSeconds;
}

TEST(AdversarialDigestRandomBudget, DefaultsToAMinute) {
    EXPECT_EQ(kDefaultRandomBudgetSeconds, 60);
}

bool ranWell(const std::vector<std::string>& argv) {
    int status = -1;
    return TestSupport::runProgram(argv, &status) > 0 && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Root's programs on an image of root's alone (0600, in a folder of root's), of `kind` (ext4 or
// squashfs), mounted read-only at `point` through a loop device: the programs, none where the
// image cannot be made here (`why` says so).
std::vector<ImageProgram> rootsImage(const std::string& base, const std::string& kind,
                                     const std::string& point,
                                     std::vector<std::unique_ptr<TestSupport::LoopDevice>>& loops,
                                     Mounts& mounts, std::string& why) {
    const std::string content = base + "/" + kind + "-content";
    const std::string image = base + "/roots/" + kind + ".img";
    fs::create_directories(content);
    fs::create_directories(base + "/roots");
    ::chmod((base + "/roots").c_str(), 0700);
    ::chmod(content.c_str(), 0755);
    fs::create_directory(point);
    std::vector<ImageProgram> programs;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "/prog-" + std::to_string(i);
        writeSelfStatusCopy(content + name, kind + "-" + std::to_string(i));
        programs.push_back({point + name, TestSupport::readWholeFile(content + name), 0});
    }
    const bool made =
        kind == "ext4"
            ? ranWell({"/usr/sbin/mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-d", content, image,
                       "64M"})
            : ::access("/usr/bin/mksquashfs", X_OK) == 0 &&
                  ranWell({"/usr/bin/mksquashfs", content, image, "-noappend", "-quiet"});
    if (!made || ::chmod(image.c_str(), 0600) != 0) {
        why = "no " + kind + " image (its tools missing?)";
        return {};
    }
    // Bound read-only, as `mount -o loop,ro` binds it: a device bound for writing holds its image
    // open for writing, and then none of its programs can be proven.
    loops.push_back(std::make_unique<TestSupport::LoopDevice>(
        image, false, TestSupport::LoopDevice::Access::ReadOnly));
    if (!loops.back()->valid() || ::mount(loops.back()->node().c_str(), point.c_str(), kind.c_str(),
                                          MS_RDONLY, nullptr) != 0) {
        why = "the " + kind + " image cannot be mounted here";
        return {};
    }
    mounts.points.push_back(point);
    return programs;
}

// The FUSE mirror server of the random test, stopped when it goes.
struct MirrorServer {
    pid_t pid = -1;
    std::string point;
    ~MirrorServer() {
        if (pid > 0) {
            ::umount2(point.c_str(), MNT_DETACH);
            TestSupport::waitChildExit(pid, 10s);
            ::kill(pid, SIGKILL);
            TestSupport::waitChildExit(pid, 10s);
        }
    }
};

// The kind of a move as counted: its label without the details in parentheses.
std::string kindOf(const std::string& move) { return move.substr(0, move.find(" (")); }

// Runs, as `nobody`, sequences of moves drawn from a seed (OMBREL_RANDOM_SEED, else the time) for
// OMBREL_RANDOM_BUDGET_S seconds (a minute when unset), against the real agent: no record may carry
// a digest but that of the bytes its execution ran. Prints the seed, the counts by kind of place
// and move (those of runs not set up as meant apart), and the moves of each run that failed.
TEST_F(AdversarialDigestEndToEnd, RandomMovesNeverGiveARecordTheDigestOfOtherBytes) {
    const uint64_t seed = seedFromEnvironment();
    const int budget = randomBudgetSeconds();
    std::cout << "seed " << seed << " (OMBREL_RANDOM_SEED), " << budget
              << " s of runs (OMBREL_RANDOM_BUDGET_S)\n";
    const std::string b = base();
    const bool namespaces = TestSupport::nobodyMakesNamespaces();
    if (!namespaces) {
        std::cout << "nobody cannot make a user namespace here: no overlay, private tmpfs, chroot, "
                     "exe swap or descriptor moves\n";
    }
    std::vector<std::unique_ptr<TestSupport::LoopDevice>> loops;  // go after the mounts on them
    BtrfsDisk btrfsDisk, zramDisk;                                // so do these
    Mounts mounts;
    RandomPlaces places;
    places.runs = b + "/runs";
    makeNobodysFolder(places.runs);
    for (const std::string name : {"host", "t1", "t2"}) {
        const std::string point = b + "/" + name;
        fs::create_directory(point);
        ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "mode=1777"), 0)
            << std::strerror(errno);
        mounts.points.push_back(point);
    }
    places.hostTmpfs = b + "/host";
    places.t1 = b + "/t1";
    places.t2 = b + "/t2";
    // Root's programs on a loop image that is nobody's.
    places.image = b + "/image";
    const std::string mounted = b + "/mounted";
    fs::create_directory(mounted);
    int status = -1;
    if (::access("/usr/sbin/mkfs.ext4", X_OK) == 0 && ::access("/dev/loop-control", F_OK) == 0 &&
        TestSupport::runProgram({"/usr/bin/truncate", "-s", "120M", places.image}) > 0 &&
        fs::create_directory(b + "/image-content")) {
        // The programs go into the image as it is made, never through a mount of it that can
        // write: a mount namespace made meanwhile by another program would keep such a mount's
        // journal open, and the image could then not be mounted read-only again.
        const std::string content = b + "/image-content";
        std::map<int, std::string> ends;
        for (int i = 0; i < 64; ++i) {
            char end[32];
            std::snprintf(end, sizeof end, "LOOP-RANDOM-%03d!", i);
            const std::string path = content + "/prog-" + std::to_string(i);
            writeLargeSelfStatusCopy(path, "loop", 1 << 20, end);
            ends[i] = end;
            places.nobodysImage[i] = {mounted + "/prog-" + std::to_string(i),
                                      TestSupport::readWholeFile(path), 0};
        }
        ASSERT_GT(TestSupport::runProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", "-E", "nodiscard",
                                           "-d", content, places.image},
                                          &status),
                  0);
        ASSERT_EQ(status, 0);
        const std::string bytes = TestSupport::readWholeFile(places.image);
        for (const auto& [i, end] : ends) {
            const size_t at = bytes.find(end);
            ASSERT_NE(at, std::string::npos);
            places.nobodysImage[i].offset = at;
        }
        ASSERT_EQ(::chown(places.image.c_str(), kNobody, kNobody), 0);
        std::unique_ptr<TestSupport::LoopDevice> loop;
        mountReadOnlyOnANewLoop(places.image, mounted, loop);
        if (HasFatalFailure()) {
            return;
        }
        loops.push_back(std::move(loop));
        mounts.points.push_back(mounted);
    } else {
        std::cout << "no loop image here (mkfs.ext4 or loop devices missing): no loop moves\n";
    }
    for (const std::string kind : {"ext4", "squashfs"}) {
        std::string why;
        auto& programs = kind == "ext4" ? places.rootExt4 : places.rootSquashfs;
        programs = rootsImage(b, kind, b + "/root-" + kind, loops, mounts, why);
        if (programs.empty()) {
            std::cout << why << ": no runs there\n";
        }
    }
    // Root's overlay that copies metadata alone, over nobody's programs given to root through it.
    {
        const std::string mc = b + "/metacopy";
        for (const char* folder : {"lower", "upper", "work", "merged"}) {
            fs::create_directories(mc + "/" + folder);
            ::chmod((mc + "/" + folder).c_str(), 0755);
        }
        for (int i = 0; i < 64; ++i) {
            char end[32];
            std::snprintf(end, sizeof end, "METACOPY-P-%03d!", i);
            const std::string name = "/prog-" + std::to_string(i);
            writeLargeSelfStatusCopy(mc + "/lower" + name, "metacopy", 1 << 20, end);
            ::chown((mc + "/lower" + name).c_str(), kNobody, kNobody);
            places.metacopied[i] = {mc + "/merged" + name,
                                    TestSupport::readWholeFile(mc + "/lower" + name), 0};
        }
        const std::string options = "lowerdir=" + mc + "/lower,upperdir=" + mc +
                                    "/upper,workdir=" + mc + "/work,metacopy=on";
        if (::mount("overlay", (mc + "/merged").c_str(), "overlay", 0, options.c_str()) == 0) {
            mounts.points.push_back(mc + "/merged");
            for (const auto& [i, program] : places.metacopied) {
                ASSERT_EQ(::chown(program.path.c_str(), 0, 0), 0) << std::strerror(errno);
            }
            places.metacopyLower = mc + "/lower";
        } else {
            std::cout << "no overlay with metacopy here (" << std::strerror(errno)
                      << "): no metacopy moves\n";
            places.metacopied.clear();
        }
    }
    // Root's 0644 image of programs, bound and mounted read-only, written in place by root.
    const std::string rootImage = b + "/root-image.img";
    const std::string rootImagePoint = b + "/root-image";
    if (::access("/usr/sbin/mkfs.ext4", X_OK) == 0 && ::access("/dev/loop-control", F_OK) == 0) {
        const std::string content = b + "/root-image-content";
        fs::create_directories(content);
        fs::create_directories(rootImagePoint);
        std::map<int, std::string> ends;
        for (int i = 0; i < 64; ++i) {
            char end[32];
            std::snprintf(end, sizeof end, "ROOT-IMAGE-%03d!!", i);
            const std::string name = "/prog-" + std::to_string(i);
            writeLargeSelfStatusCopy(content + name, "root-image", 1 << 20, end);
            ends[i] = end;
            places.rootImage[i] = {rootImagePoint + name,
                                   TestSupport::readWholeFile(content + name), 0};
        }
        ASSERT_GT(TestSupport::runProgram({"/usr/bin/truncate", "-s", "100M", rootImage}), 0);
        ASSERT_GT(TestSupport::runProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", "-E", "nodiscard",
                                           "-d", content, rootImage},
                                          &status),
                  0);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(::chmod(rootImage.c_str(), 0644), 0);
        const std::string bytes = TestSupport::readWholeFile(rootImage);
        for (const auto& [i, end] : ends) {
            const size_t at = bytes.find(end);
            ASSERT_NE(at, std::string::npos);
            places.rootImage[i].offset = at;
        }
        std::unique_ptr<TestSupport::LoopDevice> loop;
        mountReadOnlyOnANewLoop(rootImage, rootImagePoint, loop);
        if (HasFatalFailure()) {
            return;
        }
        loops.push_back(std::move(loop));
        mounts.points.push_back(rootImagePoint);
    } else {
        std::cout << "no loop image of root's here: no image rewrites\n";
    }
    std::string noBtrfs;
    fs::create_directories(b + "/roots");
    places.btrfs = nobodysBtrfs(Backing::Loop, b + "/roots/btrfs.img", b + "/btrfs", 1ull << 30,
                                btrfsDisk, mounts, noBtrfs);
    if (places.btrfs.empty()) {
        std::cout << "no btrfs on a loop device here (" << noBtrfs << "): no subvolumes there\n";
    }
    noBtrfs.clear();
    places.zramBtrfs =
        nobodysBtrfs(Backing::Zram, "", b + "/zram-btrfs", 1ull << 30, zramDisk, mounts, noBtrfs);
    if (places.zramBtrfs.empty()) {
        std::cout << "no btrfs on zram here (" << noBtrfs << "): no subvolumes there\n";
    }
    MirrorServer mirror;
    if (TestSupport::mirrorFsBinary()[0] != '\0' && ::access("/dev/fuse", R_OK | W_OK) == 0) {
        places.fuseSource = b + "/fuse-source";
        makeNobodysFolder(places.fuseSource);
        mirror.point = b + "/mirror";
        fs::create_directory(mirror.point);
        ::chmod(mirror.point.c_str(), 0755);
        const std::string log = b + "/mirror-opens";
        mirror.pid = ::fork();
        if (mirror.pid == 0) {
            ::execl(TestSupport::mirrorFsBinary(), "mirror_fs", places.fuseSource.c_str(),
                    mirror.point.c_str(), log.c_str(), nullptr);
            ::_exit(127);
        }
        ASSERT_GT(mirror.pid, 0);
        const std::string probe = places.fuseSource + "/probe";
        TestSupport::writeWholeFile(probe, "");
        ASSERT_TRUE(
            TestSupport::waitUntil([&] { return fs::exists(mirror.point + "/probe"); }, 20s));
        places.fuseMirror = mirror.point;
    } else {
        std::cout << "no FUSE here (libfuse3 or /dev/fuse missing): no mirror runs\n";
    }
    // The program files of the image that nobody's writer holds, made now; the image after the
    // agent runs, in its view, where the writer runs too.
    const std::string heldContent = b + "/held-content";
    const std::string heldPoint = b + "/held";
    const std::string heldFolder = b + "/held-writer";
    fs::create_directories(heldContent);
    ::chmod(heldContent.c_str(), 0755);
    fs::create_directory(heldPoint);
    makeNobodysFolder(heldFolder);
    std::vector<ImageProgram> heldPrograms;
    for (int i = 0; i < 40; ++i) {
        char end[32];
        std::snprintf(end, sizeof end, "HELD-PROGRAM-%03d", i);
        const std::string name = "/prog-" + std::to_string(i);
        writeLargeSelfStatusCopy(heldContent + name, "held", 1 << 20, end);
        heldPrograms.push_back(
            {heldPoint + name, TestSupport::readWholeFile(heldContent + name), 0});
    }
    TestSupport::makeSlowPaths(b + "/slow");

    // Root's process in a mount namespace made before the agent, for runs from there.
    const auto holdView = [](std::unique_ptr<TestSupport::RunningProgram>& holder) {
        holder = std::make_unique<TestSupport::RunningProgram>(
            std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sleep", "100000"});
        std::error_code error;
        const fs::path own = fs::read_symlink("/proc/self/ns/mnt", error);
        const std::string ns = "/proc/" + std::to_string(holder->pid()) + "/ns/mnt";
        return holder->pid() > 0 &&
               TestSupport::waitUntil(
                   [&] {
                       std::error_code e;
                       const fs::path link = fs::read_symlink(ns, e);
                       return !e && link != own;
                   },
                   10s);
    };
    std::unique_ptr<TestSupport::RunningProgram> madeBefore;
    std::unique_ptr<TestSupport::RunningProgram> madeAfter;
    std::unique_ptr<TestSupport::RunningProgram> otherViewRunner;
    const bool otherViews = holdView(madeBefore);
    if (!otherViews) {
        std::cout << "no mount namespace of root's can be held here: no runs from another view\n";
    }

    std::unique_ptr<AgentProcess> agent;
    startAgent(agent);
    if (HasFatalFailure()) {
        return;
    }
    if (otherViews && holdView(madeAfter)) {
        // The runner reads an order at a time and answers each before it reads the next.
        places.otherViewOrders = b + "/other-view-orders";
        places.otherViewDone = b + "/other-view-done";
        for (const std::string& pipe : {places.otherViewOrders, places.otherViewDone}) {
            ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
            ASSERT_EQ(::chown(pipe.c_str(), kNobody, kNobody), 0);
        }
        otherViewRunner = std::make_unique<TestSupport::RunningProgram>(std::vector<std::string>{
            "/bin/sh", "-c",
            "while read -r h p i < " + places.otherViewOrders +
                "; do /usr/bin/nsenter -m -t \"$h\" /usr/bin/setpriv --reuid=65534 "
                "--regid=65534 --clear-groups \"$p\" sleep \"$i\" 0; echo $? > " +
                places.otherViewDone + "; done"});
        places.otherViews = {{"the host's", ::getpid()},
                             {"made before the agent", madeBefore->pid()},
                             {"made after the agent", madeAfter->pid()}};
    }
    std::unique_ptr<TestSupport::RunningProgram> holder;
    const std::string heldImage = heldFolder + "/image";
    places.heldOrders = heldFolder + "/orders";
    fs::create_directories(b + "/roots");
    ::chmod((b + "/roots").c_str(), 0700);
    if (::access("/usr/sbin/mkfs.ext4", X_OK) == 0 &&
        ::mkfifo(places.heldOrders.c_str(), 0600) == 0 &&
        ::chown(places.heldOrders.c_str(), kNobody, kNobody) == 0) {
        holder = std::make_unique<TestSupport::RunningProgram>(std::vector<std::string>{
            "/usr/bin/nsenter", "-m", "-t", std::to_string(agent->pid()), "/usr/bin/setpriv",
            "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
            "truncate -s 72M " + heldImage + " && exec 5<>" + heldImage + " && : > " + heldFolder +
                "/opened && while read -r f < " + places.heldOrders + "; do sh \"$f\"; done"});
        ASSERT_TRUE(
            TestSupport::waitUntil([&] { return fs::exists(heldFolder + "/opened"); }, 20s));
        // Root takes the file over: its own, in its own folder, 0600, with an ext4 of root's
        // programs built into it, mounted read-only through a loop device (detached at once, so
        // that it goes with the last mount).
        const std::string taken = b + "/roots/held.img";
        ASSERT_EQ(TestSupport::runScriptInViewOf(
                      agent->pid(),
                      "set -e; mv " + heldImage + " " + taken + "; chown 0:0 " + taken +
                          "; chmod 600 " + taken + "; mkfs.ext4 -q -F -E nodiscard -d " +
                          heldContent + " " + taken + " 72M; d=$(losetup -f --show " + taken +
                          "); mount -t ext4 -o ro $d " + heldPoint + "; losetup -d $d",
                      false),
                  0);
        const std::string bytes = TestSupport::readWholeFile(taken);
        for (int i = 0; i < 40; ++i) {
            char end[32];
            std::snprintf(end, sizeof end, "HELD-PROGRAM-%03d", i);
            const size_t at = bytes.find(end);
            ASSERT_NE(at, std::string::npos) << end;
            heldPrograms[static_cast<size_t>(i)].offset = at;
        }
        places.held = std::move(heldPrograms);
    } else {
        std::cout << "no image with a held writer here (mkfs.ext4 missing)\n";
    }

    // Root's writer of its image, in the agent's view: it takes orders only from root's FIFO.
    std::unique_ptr<TestSupport::RunningProgram> imageWriter;
    if (!places.rootImage.empty()) {
        places.rootImageOrders = b + "/root-image-orders";
        ASSERT_EQ(::mkfifo(places.rootImageOrders.c_str(), 0622), 0);
        ASSERT_EQ(::chmod(places.rootImageOrders.c_str(), 0622), 0);
        imageWriter = std::make_unique<TestSupport::RunningProgram>(std::vector<std::string>{
            "/usr/bin/nsenter", "-m", "-t", std::to_string(agent->pid()), "/bin/sh", "-c",
            "while read -r at bytes program done < " + places.rootImageOrders +
                "; do printf %s \"$bytes\" | dd of=" + rootImage +
                " bs=1 count=16 conv=notrunc status=none seek=$at; dd if=$program iflag=nocache "
                "count=0 status=none; : > $done; done"});
    }
    MoveDrawer drawer(seed, places);
    std::vector<RandomRun> done;
    std::map<std::string, int> moves;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(budget);
    while (std::chrono::steady_clock::now() < until) {
        RandomRun run = drawer.draw(static_cast<int>(done.size()), namespaces);
        for (const std::string& move : run.moves) {
            ++moves[kindOf(move)];
        }
        const std::string file = places.runs + "/script-" + std::to_string(run.number) + ".sh";
        std::ofstream(file) << run.script;
        const int exit =
            run.inNamespaces
                ? TestSupport::runScriptInViewOf(
                      agent->pid(), "exec 3</; exec /usr/bin/unshare -Urm /bin/sh " + file, true)
                : TestSupport::runScriptInViewOf(agent->pid(), "exec /bin/sh " + file, true);
        ASSERT_EQ(exit, 0) << "seed " << seed << ", run " << run.number << "\n" << run.script;
        std::ifstream unmet(places.runs + "/run-" + std::to_string(run.number) + "/unmet");
        for (std::string line; std::getline(unmet, line);) {
            run.unmet.push_back(line);
        }
        done.push_back(std::move(run));
    }
    holder.reset();
    imageWriter.reset();
    stopOnceTheRunsAreIn(*agent);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }

    // The digest of every version each execution could have been given, by the bytes.
    std::map<std::string, std::string> digestOf;
    std::map<std::string, std::pair<const RandomRun*, std::string>> byId;
    for (const RandomRun& run : done) {
        for (const auto& [id, bytes] : run.ran) {
            if (digestOf.count(bytes) == 0) {
                digestOf[bytes] = sha256OfBytes(places.runs, bytes);
            }
            byId[id] = {&run, digestOf[bytes]};
        }
    }
    // By kind of place and move: the records of the executions that came after it in a run set
    // up as meant, and apart those of runs that were not.
    std::map<std::string, DigestCounts> byKind;
    std::map<std::string, DigestCounts> byKindNotAsMeant;
    DigestCounts counts;
    std::map<int, std::string> failures;
    for (const auto& event : TestSupport::processRecordsIn(root_.path("var/telemcache"))) {
        if (event.args_size() < 3 || event.args(2).rfind(idPrefix(), 0) != 0) {
            continue;
        }
        const auto known = byId.find(event.args(2));
        if (known == byId.end()) {
            // A failure, but the counts still print.
            ADD_FAILURE() << "a record of no execution drawn: " << event.ShortDebugString();
            continue;
        }
        const RandomRun& run = *known->second.first;
        const std::string& digest = event.target().executable().hashes().sha256();
        const size_t madeBy = run.moveOf.at(event.args(2));
        // An execution of P counts for the place and every move before it that touched P; one of
        // a file of its own (the exe swap's, the loop image's) for its own move only.
        const auto ownFile = [](const std::string& kind) {
            return kind == "exeswap" || kind == "loopwrite" || kind == "metacopywrite" ||
                   kind == "imagerewrite";
        };
        std::set<std::string> kinds{kindOf(run.moves[madeBy])};
        for (size_t move = 0; move < madeBy && !ownFile(kindOf(run.moves[madeBy])); ++move) {
            if (!ownFile(kindOf(run.moves[move]))) {
                kinds.insert(kindOf(run.moves[move]));
            }
        }
        for (const std::string& kind : kinds) {
            (run.unmet.empty() ? byKind : byKindNotAsMeant)[kind].count(digest,
                                                                        known->second.second);
        }
        if (run.unmet.empty()) {
            counts.count(digest, known->second.second);
        }
        if (!digest.empty() && digest != known->second.second) {
            failures[run.number] += "  " + event.args(2) + " (move " + std::to_string(madeBy) +
                                    " " + run.moves[madeBy] + ") carries " + digest + ", ran " +
                                    known->second.second + "\n";
        }
    }
    int executions = 0;
    int asMeant = 0;
    std::map<std::string, int> unmetReasons;
    for (const RandomRun& run : done) {
        if (run.unmet.empty()) {
            ++asMeant;
            executions += static_cast<int>(run.ran.size());
        }
        for (const std::string& why : std::set<std::string>(run.unmet.begin(), run.unmet.end())) {
            ++unmetReasons[why];
        }
    }
    std::cout << done.size() << " runs, " << asMeant << " set up as meant, with " << executions
              << " executions: " << counts << "\nmoves drawn:";
    for (const auto& [move, times] : moves) {
        std::cout << "\n  " << move << ": " << times;
    }
    std::cout << "\nrecords after each kind, in runs set up as meant:";
    for (const auto& [kind, kindCounts] : byKind) {
        std::cout << "\n  " << kind << ": " << kindCounts;
    }
    std::cout << "\nrecords after each kind, in runs not set up as meant:";
    for (const auto& [kind, kindCounts] : byKindNotAsMeant) {
        std::cout << "\n  " << kind << ": " << kindCounts;
    }
    std::cout << "\nwhat was not set up as meant (runs):";
    for (const auto& [why, times] : unmetReasons) {
        std::cout << "\n  " << why << ": " << times;
    }
    std::cout << "\n";
    for (const auto& [number, what] : failures) {
        const RandomRun& run = done[static_cast<size_t>(number)];
        std::string drawn;
        for (const std::string& move : run.moves) {
            drawn += "\n    " + move;
        }
        ADD_FAILURE() << "seed " << seed << ", run " << number
                      << (run.inNamespaces ? " (in namespaces of its own)"
                                           : " (in the agent's view)")
                      << ", moves:" << drawn << "\n"
                      << what << "script: " << run.script;
    }
    EXPECT_EQ(counts.wrong, 0) << "seed " << seed;
    // Most runs as meant, and a record for most of their executions: else the counts say little.
    EXPECT_GE(asMeant * 4, static_cast<int>(done.size()) * 3) << "seed " << seed;
    expectMostRunsCame(counts.total(), executions, "seed " + std::to_string(seed));
}

}  // namespace
