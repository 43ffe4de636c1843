// What the page knows and has chosen: one object, read and changed by the screens. It is sealed:
// a misspelt name written to it throws (and is reported as a page error) instead of making a new one.
export const state = Object.seal({
  // The catalogues by language, and the language the page speaks.
  languages: {},
  userLanguage: null,
  localizationBuilt: false,
  // Everything the page knows about the tokens is a copy of what the native side answered.
  targetSlot: null,
  slotMap: new Map(),
  tokenMap: new Map(),
  savedElement: null,
  savedBkgColor: null,
  isSecurePinUser: false,
  isSecureBioPin: false,
  operationDone: true,
  progress_width: 0,
  progress_identity: null,
  callback_continue: null,
  confirmationSerial: 0,
  validContextMenu: 0,
  selected_certificate_id: null,
  exportFileName: null,
  certificateLoaded: false,
  // The token the open context menu was opened for, and the list entry it belongs to.
  contextMenuSlot: null,
  contextMenuOrigin: null,
  // Where the focus was before the cover went up; it goes back there when the cover goes.
  focusBeforeCover: null,
  // A certificate entry had it: {list, certificate}, since a token read rebuilds the lists.
  focusBeforeCoverEntry: null,
  // A message that came while the progress display was up: it is shown once that has gone, so that
  // it is written into a page that assistive technology can read and takes the focus for good.
  pendingNotification: null,
  // Where the focus was before the alert took it; it goes back there when the alert is dismissed.
  focusBeforeAlert: null,
  // The screen changed under the user as the cover went (after a PIN change, the Information
  // screen): the alert that follows says which screen is shown now, since the focus that its tab
  // got is passed over by a screen reader when the alert takes it at once.
  screenChangedUnasked: false,
  // When the window gets the focus back (after the menu bar, About, the folder chooser), the view
  // itself takes it first: the page's control is then focused anew, so that assistive technology
  // lands on it rather than on the view.
  lastFocusedControl: null,
  refocusing: false,
  // The slot whose token the page showed last, kept when that token goes: the next one is another.
  lastShownSlot: null,
  // A PIN refused as wrong waits here for the token's re-read, whose PIN state completes its alert.
  pendingPinFailure: null,
  captionCount: 0,
  lineCount: 0,
  nameCollator: null,
  // Each ask whether this computer trusts a path gets a number: an older answer is dropped.
  pathTrustSerial: 0,
  // The file read is kept while the dialog is open, so that another password needs no second
  // choice of the file; what the last read found, null until a read opened it.
  importBytes: null,
  importInfo: null,
  // Each read and each choice of a file gets a number: an answer for an older one is dropped.
  importTicket: 0,
  importReading: false,
  importWriting: false,
  pluralRules: null,
  // null: a new key pair; else the listed key pair whose request is asked for.
  requestForKeyPair: null,
  keyPairChoices: 0,
  // The token's own PIN limits, by PIN type, as the policy call gives them; absent until they come.
  setupLimits: {},
  // The label the token had when the reset form opened: the one that must be typed.
  resetCurrentLabel: null,
  // Each fill of the details or of the token's line gets a number: an answer for an older one is dropped.
  referenceTicket: 0,
  tokenUriTicket: 0,
  // The line for the entry the context menu was opened on: {slot, id, line, failure}; line is
  // null until it came. Copying needs the holder's own click, so it is asked for when the menu opens.
  menuSshKey: null,
});
