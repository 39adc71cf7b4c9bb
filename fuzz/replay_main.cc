// Replays fuzz inputs through a harness without libFuzzer, so that the
// corpora also run in the g++ sanitizer builds and a crash once fixed stays
// fixed. Each file named, and each file of each directory named, goes once
// to LLVMFuzzerTestOneInput, in a heap block of exactly its size so that a
// read past the input shows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" [[gnu::weak]] int LLVMFuzzerInitialize(int *argc, char ***argv);

static bool replay_file(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "rb");
	if (f == nullptr) {
		perror(path.c_str());
		return false;
	}
	std::vector<uint8_t> bytes;
	int c;
	while ((c = getc(f)) != EOF)
		bytes.push_back((uint8_t)c);
	fclose(f);
	std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
	std::copy(bytes.begin(), bytes.end(), input.get());
	LLVMFuzzerTestOneInput(input.get(), bytes.size());
	return true;
}

// The regular files of a directory, in name order; the path itself when it
// names a file.
static std::vector<std::string> inputs_of(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
		return {path};
	std::vector<std::string> files;
	DIR *d = opendir(path.c_str());
	if (d == nullptr)
		return files;
	while (dirent *e = readdir(d)) {
		std::string file = path + "/" + e->d_name;
		if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
			files.push_back(file);
	}
	closedir(d);
	std::sort(files.begin(), files.end());
	return files;
}

int main(int argc, char **argv)
{
	if (LLVMFuzzerInitialize != nullptr)
		LLVMFuzzerInitialize(&argc, &argv);
	int replayed = 0;
	for (int i = 1; i < argc; i++) {
		for (const std::string &file : inputs_of(argv[i])) {
			if (!replay_file(file))
				return 1;
			replayed++;
		}
	}
	printf("replayed %d inputs\n", replayed);
	return replayed > 0 ? 0 : 1;
}
