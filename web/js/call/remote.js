// What of the other end's media the page plays, and through which element.
//
// The other end's tracks are collected for the whole chat: a peer connection
// keeps its transceivers after a call ends, so a later call brings no new
// track events, only frames on the old tracks. A track whose sender stopped
// still reads "live" and not muted, and a media element whose stream holds
// such a video track never starts playing, and then plays no sound either.
// So the sound always goes to an element of its own holding only the audio
// tracks, and the picture element gets video tracks only when this call
// shows a picture of the other end.

const live = (track) => track.readyState !== "ended";

// remoteMedia(tracks, { video, remoteSharing }) → { audio, video }: the
// tracks for the sound element, and for the picture element (empty when the
// call shows no picture: a voice call without a shared screen).
export function remoteMedia(tracks, { video, remoteSharing }) {
  const current = tracks.filter(live);
  const showPicture = video || remoteSharing;
  return {
    audio: current.filter((t) => t.kind === "audio"),
    video: showPicture ? current.filter((t) => t.kind === "video") : [],
  };
}
