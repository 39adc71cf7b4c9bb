// A capture with frames already queued: an Ethernet savefile written with
// libpcap and opened again for reading, so a receive handler finds a burst
// waiting, as after a read of a live capture's whole buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <pcap/pcap.h>
#include <string>
#include <unistd.h>
#include <vector>

inline pcap_t *savefile_of(const std::vector<std::vector<uint8_t>> &frames)
{
	std::string path = ::testing::TempDir() + "ostrel-burst-XXXXXX";
	int fd = mkstemp(path.data());
	EXPECT_GE(fd, 0);
	close(fd);
	pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
	pcap_dumper_t *d = pcap_dump_open(dead, path.c_str());
	EXPECT_NE(d, nullptr) << pcap_geterr(dead);
	for (const auto &f : frames) {
		pcap_pkthdr h{};
		h.caplen = h.len = (uint32_t)f.size();
		pcap_dump(reinterpret_cast<u_char *>(d), &h, f.data());
	}
	pcap_dump_close(d);
	pcap_close(dead);
	char errbuf[PCAP_ERRBUF_SIZE];
	pcap_t *p = pcap_open_offline(path.c_str(), errbuf);
	EXPECT_NE(p, nullptr) << errbuf;
	unlink(path.c_str()); // the open handle keeps the data
	return p;
}
