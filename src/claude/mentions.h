// Images and @-mentions of files in messages, shared by the three adapters and the node: the
// attachments folder, telling images by extension, splitting a message into text, file mentions
// and image mentions, and keeping base64 images on disk under a name taken from their content.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velna::claude {

// The folder where images and uploaded attachments are kept: the user's cache folder joined with
// "velna" and "attachments", or empty when there is no cache folder. Fixed at first use.
const std::string& AttachDir();
// Points AttachDir at another folder; only for tests, before anything else runs.
void SetAttachDirForTest(std::string dir);

// Whether the path's extension (compared in lower case) is that of an image.
bool IsImage(std::string_view path);

// One piece of a split message: exactly one of a piece of the message's own text or a mentioned
// file that is not an image.
struct MessagePart {
  std::string Text;
  std::string File;
  bool operator==(const MessagePart&) const = default;
};

// Splits a message into its text and file-mention parts, in order, and the mentioned images
// (each once), whose mentions are taken out of the text.
std::pair<std::vector<MessagePart>, std::vector<std::string>> Message(std::string_view text);

// The message without its image mentions (file mentions written again, the whole trimmed), and
// the images; a message without image mentions comes back unchanged.
std::pair<std::string, std::vector<std::string>> SplitImages(std::string_view text);

// The mention of a path: bare, or quoted when the path has a blank, tab or double quote.
std::string Mention(std::string_view path);

// Stores a base64 image once in the named folder of AttachDir, named by the content, and gives
// its path; empty when it cannot be stored (the caller then shows no picture).
std::string keepImageIn(std::string_view folder, std::string_view mediaType, std::string_view data);
// keepImageIn the "transcripts" folder.
std::string keepImage(std::string_view mediaType, std::string_view data);

}  // namespace velna::claude
