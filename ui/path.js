// The certification path as the details dialog draws it: its entries root first with what is
// known of each, and where the trust answer's links (the certificate first) belong. Nothing here
// touches the document, so the unit tests import it as it is.

// Marks of a certification path entry.
const PATH_AUTHORITY = 0x01;
const PATH_SIGNATURE_INVALID_MARK = 0x04;

// The staircase's steps, root first as the native side gives them: each one's name and marks.
export function PathSteps(path, marks) {
  const entries = Array.isArray(path) ? path : [];
  return entries.map(function (entry, index) {
    const mark = Array.isArray(marks) ? Number(marks[index]) || 0 : 0;
    return { name: String(entry), authority: (mark & PATH_AUTHORITY) !== 0,
             signatureInvalid: (mark & PATH_SIGNATURE_INVALID_MARK) !== 0 };
  });
}

// For each link of the trust answer (the certificate first), the step it belongs to (steps are
// root first), "store" for the root that this computer's store added, or null for what is no link
// or has no step.
export function LinkSteps(links, stepCount) {
  let onToken = 0;
  return (Array.isArray(links) ? links : []).map(function (link) {
    if (link === null || typeof link !== "object") {
      return null;
    }
    if (link.fromStore === true) {
      return "store";
    }
    const step = stepCount - 1 - onToken++;
    return step >= 0 ? step : null;
  });
}
