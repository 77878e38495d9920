#include "ffi/device_audio.hpp"

#include <utility>

#include "engine/call_media_participant.hpp"

namespace tavrin::ffi {

namespace {

class ApplicationTransmitSink final : public audio::TransmitSink {
 public:
  ApplicationTransmitSink(tavrin_audio_transmit_callback_t callback, void* user_data)
      : callback_(callback), user_data_(user_data) {}

  void transmit(uint64_t key, const audio::AudioPacket& packet) override {
    tavrin_audio_transmit_t out{};
    out.size = sizeof out;
    out.call = key;
    out.protocol = packet.protocol;
    out.reserved = 0;
    out.destination = packet.destination.data();
    out.destination_len = packet.destination.size();
    out.payload = packet.payload.data();
    out.payload_len = packet.payload.size();
    callback_(&out, user_data_);
  }

 private:
  tavrin_audio_transmit_callback_t callback_;
  void* user_data_;
};

}  // namespace

std::unique_ptr<audio::TransmitSink> application_transmit_sink(tavrin_audio_transmit_callback_t callback,
                                                               void* user_data) {
  return std::make_unique<ApplicationTransmitSink>(callback, user_data);
}

std::shared_ptr<audio::DeviceEngine> make_device_engine(DeviceAudioSetup setup) {
  const tavrin_audio_transmit_callback_t callback = setup.transmit;
  void* const user_data = setup.transmit_user_data;
  auto engine = std::make_shared<audio::DeviceEngine>(setup.engine, std::move(setup.backend),
                                                      audio::pump_launcher(std::move(setup.clock)),
                                                      application_transmit_sink(callback, user_data));
  engine->set_sink_factory([callback, user_data] { return application_transmit_sink(callback, user_data); });
  engine->set_call_media_boxer(engine::call_media_participant);
  return engine;
}

}  // namespace tavrin::ffi
