// The tests drive this worker: each call sends one native message, the way
// the companion does, and hands back the reply or the browser's error text.
const HOST = 'com.ravlo.native_messaging';

self.sendToHost = async (message) => {
  try {
    return { reply: await chrome.runtime.sendNativeMessage(HOST, message) };
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
};
