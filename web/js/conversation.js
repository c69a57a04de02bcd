// The conversation's rules, apart from what draws them: see conversation/.
export { createConversation } from "./conversation/index.js";
export {
  EDIT_WINDOW_MS,
  EDIT_ACCEPT_MS,
  SEEN_DELAY_MS,
  DURATIONS,
  disappearingLine,
  ownFeatures,
} from "./conversation/constants.js";
