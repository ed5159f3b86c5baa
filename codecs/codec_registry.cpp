#include "codecs/codec_registry.h"

ImageCodecRegistry& ImageCodecRegistry::instance() {
  // Created on first use by whichever registration runs first during static initialisation,
  // and deliberately never destroyed.
  static ImageCodecRegistry* registry = new ImageCodecRegistry;
  return *registry;
}

void ImageCodecRegistry::register_reader(const std::string& file_type, ImageReader reader) {
  readers[file_type] = reader;
}

void ImageCodecRegistry::register_writer(const std::string& file_type, ImageWriter writer) {
  writers[file_type] = writer;
}

ImageReader ImageCodecRegistry::find_reader(const std::string& file_type) const {
  auto found = readers.find(file_type);
  return found == readers.end() ? nullptr : found->second;
}

ImageWriter ImageCodecRegistry::find_writer(const std::string& file_type) const {
  auto found = writers.find(file_type);
  return found == writers.end() ? nullptr : found->second;
}

void ImageCodecRegistry::register_decoder(const std::string& file_type, ImageDecoder decoder) {
  decoders[file_type] = decoder;
}

ImageDecoder ImageCodecRegistry::find_decoder(const std::string& file_type) const {
  auto found = decoders.find(file_type);
  return found == decoders.end() ? nullptr : found->second;
}

void ImageCodecRegistry::register_preparer(const std::string& file_type, ImagePreparer preparer) {
  preparers[file_type] = preparer;
}

ImagePreparer ImageCodecRegistry::find_preparer(const std::string& file_type) const {
  auto found = preparers.find(file_type);
  return found == preparers.end() ? nullptr : found->second;
}
