// What each change level allows of later revisions (LaterChanges.h): the
// contexts an object is reached in, and the typed visits that compare the
// catalog, the page tree, the form and its default resources, the fields,
// the annotations, the structure tree and later trailers entry by entry.
// Levels: none (/P 1), form filling and signing (/P 2), annotating (/P 3,
// and approval signatures), as PdfSignatureReader::ChangeLevel names them.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "LaterChanges.h"
#include "ShownText.h"

namespace pdf {

const char* contextText(uint8_t c) {
  switch (c) {
    case kSignature: return "a signature field";
    case kTimeStamp: return "a document time-stamp";
    case kFormValue: return "a field's value or appearance";
    case kAnnotation: return "an annotation";
    case kFree: return "validation data or metadata";
    case kLockedField: return "a field locked by a signature";
    case kTagging: return "the structure tree";
    default: return "what the document shows";
  }
}

bool LaterChangesWalk::allowed(uint8_t context) const {
  switch (context) {
    case kFree:
    case kTimeStamp:
      return true;
    case kSignature:
    case kFormValue:
    case kTagging:
      return level_ >= Level::kFormFilling;
    case kAnnotation:
      return level_ >= Level::kAnnotating;
    default:
      return false;
  }
}

// The structure tree may grow by elements for later signature fields: an
// element that was there keeps what it reads aloud or copies and every kid
// it had, a number tree or array every item in its place, and an element
// added holds only references to the widgets of signature fields added.
void LaterChangesWalk::judgeStructureElement(uint64_t n, const ObjectValue& after) {
  auto texts = [&](const ObjectValue& list) {
    std::vector<std::string> out;
    if (list.value.kind == ValueKind::kArray)
      forEachItem(list, [&](const ObjectValue& item) { out.push_back(tokenText(item.data, item.value)); });
    else if (list.value.kind != ValueKind::kNone)
      out.push_back(tokenText(list.data, list.value));
    return out;
  };
  auto entryList = [&](const ObjectValue& o, const Entries& e, const char* key) {
    ObjectValue list = o;
    auto k = e.find(key);
    list.value = k == e.end() ? Value{} : k->second.value;
    return texts(list);
  };
  if (!certified(n)) {
    if (after.value.kind != ValueKind::kDict) return;
    Entries y = entries(after);
    if (!y.count("S") && !entryIsName(after, y, "Type", "StructElem")) return;
    ObjectValue kids = after;
    auto k = y.find("K");
    if (k == y.end()) return;
    kids.value = k->second.value;
    bool onlyNewSignatures = true;
    auto judgeKid = [&](const ObjectValue& item) {
      ObjectValue objr;
      if (!resolve(false, item, item.value, &objr) || objr.value.kind != ValueKind::kDict) {
        onlyNewSignatures = false;
        return;
      }
      Entries r = entries(objr);
      auto obj = r.find("Obj");
      const bool ok = entryIsName(objr, r, "Type", "OBJR") && obj != r.end() &&
                      obj->second.value.kind == ValueKind::kReference;
      auto field = ok ? fields_.find(obj->second.value.number) : fields_.end();
      if (field == fields_.end() || !field->second.signature || certifiedFields_.count(field->first))
        onlyNewSignatures = false;
    };
    if (kids.value.kind == ValueKind::kArray) forEachItem(kids, judgeKid);
    else judgeKid(kids);
    if (!onlyNewSignatures) fail(n, "a structure element added for what is not a later signature");
    return;
  }
  ObjectValue before;
  if (!readAt(true, n, &before) || before.value.kind != after.value.kind)
    return fail(n, "a structure element made of another object");
  auto prefix = [](const std::vector<std::string>& had, const std::vector<std::string>& has) {
    return had.size() <= has.size() && std::equal(had.begin(), had.end(), has.begin());
  };
  if (after.value.kind == ValueKind::kArray) {
    if (!prefix(texts(before), texts(after))) fail(n, "an array of the structure tree changed");
    return;
  }
  if (after.value.kind != ValueKind::kDict) return;
  Entries x = entries(before), y = entries(after);
  if (!prefix(entryList(before, x, "Nums"), entryList(after, y, "Nums")))
    return fail(n, "a number tree of the structure tree changed");
  // Every other entry as it was (what an element reads aloud or copies,
  // its type, page, role map...); only the tree's own lists and keys grow.
  static const std::set<std::string> kLists = {"K", "Kids", "Nums", "Limits", "ParentTreeNextKey"};
  static const std::set<std::string> kAdded = {"K", "Kids", "Nums", "Limits", "ParentTree", "ParentTreeNextKey", "IDTree"};
  for (const std::string& key : keysOfEither(x, y)) {
    auto i = x.find(key), j = y.find(key);
    if (kLists.count(key) || (i == x.end() && kAdded.count(key))) continue;
    if (!sameEntry(x, i, y, j)) return fail(n, "a structure element's /" + key + " changed");
  }
  // Kids: every one it had, and new ones only objects added (elements
  // added are judged as such): no marked content of a page claimed.
  for (const char* key : {"K", "Kids"}) {
    const std::vector<std::string> hadList = entryList(before, x, key);
    std::multiset<std::string> had(hadList.begin(), hadList.end());
    bool kept = true;
    auto judgeKid = [&](const ObjectValue& item) {
      auto h = had.find(tokenText(item.data, item.value));
      if (h != had.end()) had.erase(h);
      else if (item.value.kind != ValueKind::kReference || certified(item.value.number)) kept = false;
    };
    auto k = y.find(key);
    if (k != y.end()) {
      ObjectValue list = after;
      list.value = k->second.value;
      if (list.value.kind == ValueKind::kArray) forEachItem(list, judgeKid);
      else judgeKid(list);
    }
    if (!kept || !had.empty()) return fail(n, std::string("a structure element's /") + key + " changed");
  }
}

bool LaterChangesWalk::lockedName(const std::string& name) const {
  for (const FieldLock& lock : locks_) {
    if (lock.action == FieldLock::Action::kAll) return true;
    // The name or one of the fields above it listed.
    bool listed = false;
    for (const std::string& locked : lock.names)
      if (name == locked || (name.size() > locked.size() && name.compare(0, locked.size(), locked) == 0 &&
                             name[locked.size()] == '.'))
        listed = true;
    if ((lock.action == FieldLock::Action::kInclude) == listed) return true;
  }
  return false;
}

// The integer a dictionary writes once under key, directly: 0 when it does
// not write the key; false when it writes it twice, or as anything else.
bool onceWrittenFlags(const ObjectValue& o, const char* key, uint64_t* flags) {
  if (o.value.kind != ValueKind::kDict) return false;
  Tokenizer tk(o.data, o.value.end, o.value.start);
  tk.next();  // "<<"
  int written = 0;
  bool plain = true;
  *flags = 0;
  readDictionary(tk, [&](const Token& k, const Value& v) {
    if (!isName(o.data, k, key)) return;
    ++written;
    plain = plain && v.kind == ValueKind::kInteger && v.plainNumber;
    *flags = v.number;
  });
  return written <= 1 && plain;
}

// A signer filling an empty signature field marks the field it signs
// locked (Adobe Reader does): the field's own widget may gain the
// annotation flags Locked (128) and LockedContents (512), the field the
// field flag ReadOnly (1); each keeps every flag it had. None of them
// changes what a viewer draws, hides or prints. Only in a revision that
// fills the field, neither signed nor locked when this signature was made,
// with a signature dictionary of its own (its /V names a new object), and
// only with the key written once, directly, in both states.
bool LaterChangesWalk::lockedOnFilling(uint64_t n, const std::string& key, const ObjectValue& before,
                                       const ObjectValue& after) {
  constexpr uint64_t kLockedAnnotation = 128, kLockedContents = 512, kReadOnlyField = 1;
  const Field& f = fields_.at(n);
  auto was = certifiedFields_.find(n);
  if (!f.signature || f.timeStamp || was == certifiedFields_.end() || was->second.parent != f.parent) return false;
  const Entries x = entries(before);
  // The field the flags belong to: a widget its own field's (no /T, under
  // a /Parent) marks its parent; any other dictionary marks itself.
  const bool kid = !x.count("T") && f.parent != 0;
  uint64_t field = n;
  uint64_t gainable = 0;
  if (key == "F" && f.widget && entryIsName(before, x, "Subtype", "Widget")) {
    gainable = kLockedAnnotation | kLockedContents;
    if (kid) field = f.parent;
  } else if (key == "Ff" && !kid && x.count("FT")) {
    gainable = kReadOnlyField;
  } else {
    return false;
  }
  uint64_t had = 0, has = 0;
  if (!onceWrittenFlags(before, key.c_str(), &had) || !onceWrittenFlags(after, key.c_str(), &has)) return false;
  if ((has & had) != had || (has & ~had & ~gainable) != 0) return false;
  // The field: of the signed form, a signature field, without a value
  // there (on it or any field above it), with one now that is a new
  // dictionary.
  auto target = fields_.find(field);
  auto signedTarget = certifiedFields_.find(field);
  if (target == fields_.end() || signedTarget == certifiedFields_.end() || !target->second.signature ||
      target->second.timeStamp)
    return false;
  uint64_t up = field;
  for (int depth = 0; up != 0; ++depth) {
    ObjectValue o;
    auto at = certifiedFields_.find(up);
    if (depth > kMaxFieldDepth || at == certifiedFields_.end() || !readAt(true, up, &o) ||
        o.value.kind != ValueKind::kDict || entries(o).count("V"))
      return false;
    up = at->second.parent;
  }
  ObjectValue now, sig;
  if (!readAt(false, field, &now) || now.value.kind != ValueKind::kDict) return false;
  const Entries y = entries(now);
  auto v = y.find("V");
  return v != y.end() && v->second.value.kind == ValueKind::kReference && !certified(v->second.value.number) &&
         readAt(false, v->second.value.number, &sig) && sig.value.kind == ValueKind::kDict;
}

// Whether a dictionary of the signed form belongs to a signature field
// that was signed then: a widget shows the field it is a kid of, whose
// /FT and /V viewers read on the widget or the nearest field above it.
// Both ways up are read: the /Kids the form was walked by (/FT inherited
// there already) and /Parent, which viewers follow for what a widget
// inherits. A /Parent chain that loops or runs deeper than any field tree
// reads as signed: nothing of it may change.
bool LaterChangesWalk::signedField(uint64_t n) {
  bool signature = false, value = false;
  for (uint64_t up = n; up != 0;) {
    auto at = certifiedFields_.find(up);
    ObjectValue o;
    if (at == certifiedFields_.end()) break;
    signature = signature || (up == n && at->second.signature);
    if (readAt(true, up, &o) && o.value.kind == ValueKind::kDict && entries(o).count("V")) value = true;
    up = at->second.parent;
  }
  bool typed = false;  // the nearest /FT along /Parent read
  std::unordered_set<uint64_t> seen;
  for (uint64_t up = n; up != 0;) {
    if (seen.size() > static_cast<size_t>(kMaxFieldDepth) || !seen.insert(up).second) return true;
    ObjectValue o;
    if (!readAt(true, up, &o) || o.value.kind != ValueKind::kDict) break;
    const Entries e = entries(o);
    if (e.count("V")) value = true;
    if (!typed && e.count("FT")) {
      typed = true;
      signature = signature || entryIsName(o, e, "FT", "Sig");
    }
    auto p = e.find("Parent");
    up = p != e.end() && p->second.value.kind == ValueKind::kReference ? p->second.value.number : 0;
  }
  return signature && value;
}

// A widget of the signed state whose field, read up /Parent, was signed.
bool LaterChangesWalk::signedWidget(uint64_t n) {
  ObjectValue o;
  return readAt(true, n, &o) && o.value.kind == ValueKind::kDict && entryIsName(o, entries(o), "Subtype", "Widget") &&
         signedField(n);
}

// One field or widget of the final form against what it was.
void LaterChangesWalk::judgeField(uint64_t n) {
  const Field& f = fields_.at(n);
  auto was = certifiedFields_.find(n);
  // A lock holds the fields there when it was signed, by the name viewers
  // give them then (along /Parent) and the one the walk came by; that name
  // is read only when a lock is there to hold it.
  const bool locked =
      was != certifiedFields_.end() && !locks_.empty() && (lockedName(f.name) || lockedName(parentName(n)));
  ObjectValue after;
  if (regenerated(n)) return fail(n, "a field written under another generation");
  if (!readAt(false, n, &after) || after.value.kind != ValueKind::kDict) return fail(n, "a field that does not read");
  Entries y = entries(after);
  // What the field's values and appearances may change in.
  uint8_t valueContext = kFormValue;
  if (f.signature) valueContext = f.timeStamp ? kTimeStamp : kSignature;
  if (locked) valueContext = kLockedField;
  // A later signature's /V names a dictionary of its own: one of the signed
  // state is an earlier signature, which viewers would show signed in this
  // field too, with the look the later revision gives it.
  auto namesEarlierDictionary = [&](const Entries& e) {
    auto v = e.find("V");
    return f.signature && v != e.end() && v->second.value.kind == ValueKind::kReference &&
           certified(v->second.value.number);
  };
  if (was == certifiedFields_.end()) {
    // A field added: a signature or document time-stamp field only, made
    // of objects of its own.
    if (!f.signature || certified(n))
      return fail(n, f.signature ? "an object made a signature field" : "a field added");
    if (!allowed(valueContext)) return fail(n, std::string(contextText(valueContext)) + " added");
    // What a signature field and its widget need, and nothing that acts
    // (/A, /AA) or that a viewer reads for something else.
    static const std::set<std::string> kSignatureFieldKeys = {
        "FT", "T",  "TU", "TM",     "V",  "Ff", "Lock", "SV",    "Kids",         "Parent", "Type", "Subtype", "Rect",
        "F",  "P",  "AP", "AS",     "DA", "DR", "MK", "NM",   "M",     "StructParent", "Border", "BS",   "C"};
    for (auto& [key, entry] : y)
      if (!kSignatureFieldKeys.count(key)) return fail(n, "a later signature's field carries /" + key);
    if (namesEarlierDictionary(y)) return fail(n, "a signature field naming an earlier signature's dictionary");
    for (auto& [key, entry] : y)
      if (key != "Parent" && key != "P" && key != "Kids") visitValue(after, entry.value, valueContext);
    return;
  }
  // A field that was there.
  bool signedBefore = false;
  ObjectValue before;
  Entries x;
  if (readAt(true, n, &before)) x = entries(before);
  signedBefore = signedField(n);
  if (signedBefore) valueContext = kShown;  // a signature made: nothing of it changes
  if (f.signature && !signedBefore && !locked) valueContext = f.timeStamp ? kTimeStamp : kSignature;
  static const std::set<std::string> kValueKeys = {"V", "AS", "AP"};
  const std::set<std::string> keys = keysOfEither(x, y);
  for (const std::string& key : keys) {
    auto i = x.find(key), j = y.find(key);
    const bool same = sameEntry(x, i, y, j);
    const bool value = kValueKeys.count(key) != 0;
    if (key == "Parent" || key == "P" || key == "Kids") {
      if (!same && key != "P") return fail(n, "a field's " + key + " changed");
      if (!same) return fail(n, "a widget's page changed");
      continue;
    }
    if (!same && !(value && allowed(valueContext)) &&
        !(valueContext == kSignature && allowed(kSignature) && lockedOnFilling(n, key, before, after)))
      return fail(n, "a field's /" + key + " changed (" + contextText(valueContext) + ")");
    if (!same && key == "V" && namesEarlierDictionary(y))
      return fail(n, "a signature field naming an earlier signature's dictionary");
    if (j != y.end()) visitValue(after, j->second.value, value ? valueContext : static_cast<uint8_t>(kShown));
  }
}

// A widget with /FT /Sig and no /Parent in the signed state, that no
// signed /Fields names.
bool LaterChangesWalk::certifiedOrphanSignature(uint64_t n) {
  ObjectValue o;
  if (certifiedFields_.count(n) || !readAt(true, n, &o) || o.value.kind != ValueKind::kDict) return false;
  Entries e = entries(o);
  return !e.count("Parent") && entryIsName(o, e, "FT", "Sig") && entryIsName(o, e, "Subtype", "Widget");
}

// An annotation other than a field's widget, named by a final page.
void LaterChangesWalk::judgeAnnotation(uint64_t n) {
  // A widget no field lists that viewers show as a signed signature's,
  // through its /Parent: as it was, and all it names as shown.
  if (certifiedAnnotations_.count(n) && signedWidget(n)) {
    ObjectValue o;
    if (differs(n) || !readAt(false, n, &o)) return fail(n, "an annotation added or changed");
    for (auto& [key, e] : entries(o))
      if (key != "P" && key != "Parent" && key != "IRT" && key != "Popup") visitValue(o, e.value, kShown);
    return;
  }
  if (!differs(n)) {
    ObjectValue o;
    if (readAt(false, n, &o)) visitAnnotationEntries(o);
    return;
  }
  if (!allowed(kAnnotation)) return fail(n, "an annotation added or changed");
  // An object that was something else made an annotation.
  if (certified(n) && !certifiedAnnotations_.count(n)) return fail(n, "an object made an annotation");
  ObjectValue o;
  if (!readAt(false, n, &o) || o.value.kind != ValueKind::kDict) return fail(n, "an annotation that does not read");
  Entries y = entries(o);
  if (entryIsName(o, y, "Subtype", "Widget")) return fail(n, "a widget outside the form");
  // The annotation signed keeps the files it attached and what it does:
  // the same entries, naming the same objects (judged as shown below). One
  // added does nothing.
  Entries x;
  if (certified(n)) {
    ObjectValue before;
    if (readAt(true, n, &before)) x = entries(before);
    for (const std::string& key : kAttachedFiles)
      if ((x.count(key) || y.count(key)) && !sameEntry(x, x.find(key), y, y.find(key)))
        return fail(n, "the file an annotation attaches replaced (/" + key + ")");
  }
  for (const std::string& key : kAnnotationActions)
    if ((x.count(key) || y.count(key)) && !sameEntry(x, x.find(key), y, y.find(key)))
      return fail(n, "what an annotation does added or changed (/" + key + ")");
  visitAnnotationEntries(o);
}

// What an annotation names, but for its page, parent and the annotations
// it replies to or pops up (judged as themselves). A file it attaches is
// content, as a page's is: an object of the signed document reached there
// is judged as shown (the file spec dictionary, its /EF streams, related
// files); the objects a new attachment adds are an annotation's. What it
// does (its actions) is what the document does: shown.
void LaterChangesWalk::visitAnnotationEntries(const ObjectValue& o) {
  for (auto& [key, e] : entries(o)) {
    if (key == "P" || key == "Parent" || key == "IRT" || key == "Popup") continue;
    if (kAnnotationActions.count(key)) {
      visitValue(o, e.value, kShown);
      continue;
    }
    if (!kAttachedFiles.count(key)) {
      visitValue(o, e.value, kAnnotation);
      continue;
    }
    for (uint64_t r : references(o, e.value)) visit(r, certified(r) ? kShown : kAnnotation);
  }
}

// A page's /Annots against what the signed page named.
void LaterChangesWalk::judgeAnnots(uint64_t page, const ObjectValue* before, const Value* beforeAnnots,
                                   const ObjectValue& after, const Value* afterAnnots) {
  std::vector<uint64_t> was, now;
  std::multiset<std::string> wasDirect, nowDirect;
  std::set<std::string> acting;  // the annotations written in the final /Annots that act
  auto list = [&](bool b, const ObjectValue& holder, const Value* v, std::vector<uint64_t>* refs,
                  std::multiset<std::string>* direct) {
    if (!v) return true;
    ObjectValue arr;
    if (!resolve(b, holder, *v, &arr)) return v->kind == ValueKind::kReference && !(b ? certified(v->number) : current(v->number));
    if (arr.value.kind != ValueKind::kArray) return false;
    if (!b && v->kind == ValueKind::kReference) structural_.insert(v->number);
    Tokenizer at(arr.data, arr.value.end, arr.value.start);
    at.next();  // "["
    for (Value item = readValue(at); item.kind != ValueKind::kNone; item = readValue(at)) {
      if (item.kind == ValueKind::kReference) {
        refs->push_back(item.number);
      } else if (item.kind == ValueKind::kDict) {
        direct->insert(tokenText(arr.data, item));
        // An annotation written here: what it names is an annotation's.
        ObjectValue o;
        if (!b && resolve(false, arr, item, &o)) {
          visitAnnotationEntries(o);
          Entries e = entries(o);
          for (const std::string& key : kAnnotationActions)
            if (e.count(key)) acting.insert(tokenText(arr.data, item));
        }
      }
    }
    return true;
  };
  if (!list(false, after, afterAnnots, &now, &nowDirect)) return fail(page, "a page's /Annots that does not read");
  if (before && !list(true, *before, beforeAnnots, &was, &wasDirect))
    return fail(page, "a signed page's /Annots that does not read");
  for (uint64_t a : was) certifiedAnnotations_.insert(a);
  if (wasDirect != nowDirect && !allowed(kAnnotation)) return fail(page, "an annotation written in a page changed");
  for (const std::string& a : acting)
    if (!wasDirect.count(a)) return fail(page, "an annotation that acts written in a page");
  const std::unordered_set<uint64_t> wasSet(was.begin(), was.end()), nowSet(now.begin(), now.end());
  for (uint64_t a : was) {
    if (nowSet.count(a)) continue;
    // Removed: annotations only, never a field's widget.
    if (certifiedFields_.count(a) || fields_.count(a)) return fail(a, "a widget removed from its page");
    if (!allowed(kAnnotation)) return fail(a, "an annotation removed");
  }
  for (uint64_t a : now) {
    if (auto field = fields_.find(a); field != fields_.end()) {
      // A widget: its field judges it. One the page did not show must be
      // of a field added. A field that is another kind of annotation is
      // judged as an annotation too (its appearance is no form value).
      if (!wasSet.count(a) && certifiedFields_.count(a)) return fail(a, "a field's widget added to a page");
      if (!field->second.widget) annotations_.insert(a);
      continue;
    }
    // A signature field written in the page's /Annots alone (some signing
    // tools leave /Fields as it was) is a field as well; one the signed
    // page showed already is a field of the signed form too (judged as a
    // field, never as an annotation that may change).
    if (!wasSet.count(a) && !certified(a) && orphanSignature(a)) continue;
    if (wasSet.count(a) && certifiedOrphanSignature(a) && orphanSignature(a)) {
      certifiedFields_.emplace(a, fields_.at(a));
      continue;
    }
    if (!wasSet.count(a) && !allowed(kAnnotation)) return fail(a, "an annotation added");
    annotations_.insert(a);
    structural_.insert(a);
  }
}

void LaterChangesWalk::walkPageTree(const ObjectValue& catalog, const Value& pages) {
  std::vector<uint64_t> work;
  if (pages.kind != ValueKind::kReference) return fail(0, "a page tree that is not an object");
  work.push_back(pages.number);
  while (!work.empty() && !failed_) {
    const uint64_t n = work.back();
    work.pop_back();
    if (!pageNodes_.insert(n).second) continue;
    if (pageNodes_.size() > PdfSignatureReader::kMaxXrefEntries) return fail(n, "too many pages");
    structural_.insert(n);
    // A node, its kids and all they name as they were signed.
    if (!index_->pageReaches(n)) continue;
    ObjectValue after, before;
    if (regenerated(n)) return fail(n, "a page written under another generation");
    if (!readAt(false, n, &after) || after.value.kind != ValueKind::kDict) return fail(n, "a page that does not read");
    const bool had = readAt(true, n, &before) && before.value.kind == ValueKind::kDict;
    Entries y = entries(after), x;
    if (had) x = entries(before);
    // Entry by entry: only /Annots may differ, and only as annotations may.
    if (!had) return fail(n, "a page or page tree node added");
    const std::set<std::string> keys = keysOfEither(x, y);
    for (const std::string& key : keys) {
      auto i = x.find(key), j = y.find(key);
      const bool same = sameEntry(x, i, y, j);
      if (key == "Annots") {
        judgeAnnots(n, &before, i == x.end() ? nullptr : &i->second.value, after,
                    j == y.end() ? nullptr : &j->second.value);
        if (failed_) return;
        continue;
      }
      // The tab order signing tools set when they add a field.
      if (!same && key == "Tabs" && allowed(kSignature)) continue;
      if (!same) return fail(n, "a page's /" + key + " changed");
      if (key == "Parent") continue;
      if (key == "Kids") {
        ObjectValue kids;
        if (!resolve(false, after, j->second.value, &kids) || kids.value.kind != ValueKind::kArray)
          return fail(n, "page tree /Kids that do not read");
        if (j->second.value.kind == ValueKind::kReference) visit(j->second.value.number, kShown);
        // Kids named are page nodes; what one written here names is shown.
        forEachItem(kids, [&](const ObjectValue& item) {
          if (item.value.kind == ValueKind::kReference) work.push_back(item.value.number);
          else visitValue(item, item.value, kShown);
        });
        continue;
      }
      visitValue(after, j->second.value, kShown);
    }
  }
  (void)catalog;
}

// The form's default resources may only grow: every resource they held is
// there as it was; what is added belongs to the signature that added it.
void LaterChangesWalk::judgeResourcesGrown(const ObjectValue* before, const Value* beforeDr, const ObjectValue& after,
                                          const Value& afterDr) {
  ObjectValue was, now;
  if (!resolve(false, after, afterDr, &now) || now.value.kind != ValueKind::kDict)
    return fail(0, "the form's /DR does not read");
  if (afterDr.kind == ValueKind::kReference) structural_.insert(afterDr.number);
  Entries x;
  if (before && beforeDr) {
    if (!resolve(true, *before, *beforeDr, &was) || was.value.kind != ValueKind::kDict)
      return fail(0, "the signed form's /DR does not read");
    x = entries(was);
  }
  Entries y = entries(now);
  for (auto& [category, entry] : y) {
    auto i = x.find(category);
    ObjectValue c, d;
    if (!resolve(false, now, entry.value, &c) || c.value.kind != ValueKind::kDict) {
      // Not a dictionary of resources (/Encoding...): as it was, or added.
      if (i != x.end() && i->second.text != entry.text) return fail(0, "the form's /DR /" + category + " changed");
      visitValue(now, entry.value, i != x.end() ? kShown : kSignature);
      continue;
    }
    if (entry.value.kind == ValueKind::kReference) structural_.insert(entry.value.number);
    Entries old;
    if (i != x.end()) {
      if (!resolve(true, was, i->second.value, &d) || d.value.kind != ValueKind::kDict)
        return fail(0, "the form's /DR /" + category + " changed");
      old = entries(d);
    }
    Entries cur = entries(c);
    for (auto& [name, e] : old) {
      auto k = cur.find(name);
      if (k == cur.end() || k->second.text != e.text) return fail(0, "a resource of the form's /DR changed");
    }
    for (auto& [name, e] : cur) visitValue(c, e.value, old.count(name) ? kShown : kSignature);
  }
  for (auto& [category, entry] : x)
    if (!y.count(category)) return fail(0, "a category of the form's /DR removed");
}

// Whether a form dictionary tells viewers to draw its fields again: any
// /NeedAppearances it writes (a key written twice counts each time) that is
// true, or names an object that is.
bool LaterChangesWalk::redrawsFields(bool before, const ObjectValue& form) {
  bool redraw = false;
  Tokenizer tk(form.data, form.value.end, form.value.start);
  tk.next();  // "<<"
  readDictionary(tk, [&](const Token& key, const Value& v) {
    if (!isName(form.data, key, "NeedAppearances")) return;
    ObjectValue o;
    if (resolve(before, form, v, &o))
      redraw = redraw || (o.value.kind == ValueKind::kKeyword && isKeyword(o.data, o.value.first, "true"));
  });
  return redraw;
}

void LaterChangesWalk::walkForm(const ObjectValue* before, const Value* beforeForm, const ObjectValue& after,
                                const Value& afterForm) {
  ObjectValue f, g;
  const bool hasAfter = resolve(false, after, afterForm, &f) && f.value.kind == ValueKind::kDict;
  const bool hasBefore = before && beforeForm && resolve(true, *before, *beforeForm, &g) && g.value.kind == ValueKind::kDict;
  if (afterForm.kind == ValueKind::kReference) structural_.insert(afterForm.number);
  if (!hasAfter) return;
  Entries y = entries(f), x;
  if (hasBefore) x = entries(g);
  // The fields as they were, then as they are.
  auto xf = x.find("Fields");
  if (hasBefore && xf != x.end()) collectFields(true, g, xf->second.value);
  auto yf = y.find("Fields");
  if (yf != y.end()) collectFields(false, f, yf->second.value);
  // A viewer told to draw every field again shows none of the signed
  // appearances: /NeedAppearances set (or turned on) at no level, however
  // it is written.
  if (redrawsFields(false, f) && !(hasBefore && redrawsFields(true, g)))
    return fail(afterForm.kind == ValueKind::kReference ? afterForm.number : 0, "the form's /NeedAppearances set");
  if (failed_) return;
  const std::set<std::string> keys = keysOfEither(x, y);
  for (const std::string& key : keys) {
    auto i = x.find(key), j = y.find(key);
    const bool same = sameEntry(x, i, y, j);
    if (key == "Fields") continue;  // each field judges itself; none may go
    // The default resources, written again or not, only grow (their
    // category dictionaries may be objects of their own).
    if (key == "DR" && allowed(kSignature) && j != y.end()) {
      judgeResourcesGrown(hasBefore && i != x.end() ? &g : nullptr, i == x.end() ? nullptr : &i->second.value, f,
                          j->second.value);
      if (failed_) return;
      continue;
    }
    if (same) {
      if (j != y.end()) visitValue(f, j->second.value, kShown);
      continue;
    }
    if (key == "SigFlags") continue;  // set when a signature is added
    // Turned off (set is refused above), a filled form's appearances are
    // its own again.
    if (key == "NeedAppearances" && allowed(kFormValue)) {
      if (j != y.end()) visitValue(f, j->second.value, kShown);
      continue;
    }
    // Signing tools add default resources and appearance for their field.
    if (key == "DA" && i == x.end() && allowed(kSignature)) continue;
    return fail(afterForm.kind == ValueKind::kReference ? afterForm.number : 0,
                "the form's /" + key + " changed");
  }
  // No field of the signed form may leave it.
  for (auto& [n, field] : certifiedFields_)
    if (!fields_.count(n)) return fail(n, "a field removed from the form");
}

void LaterChangesWalk::walkCatalog(uint64_t root) {
  structural_.insert(root);
  ObjectValue after, before;
  if (regenerated(root)) return fail(root, "the catalog written under another generation");
  if (!readAt(false, root, &after) || after.value.kind != ValueKind::kDict) return fail(root, "a catalog that does not read");
  if (!readAt(true, root, &before) || before.value.kind != ValueKind::kDict)
    return fail(root, "a signed catalog that does not read");
  Entries y = entries(after), x = entries(before);
  // The form first: pages tell widgets from annotations by it.
  auto ya = y.find("AcroForm");
  auto xa = x.find("AcroForm");
  if (ya != y.end())
    walkForm(&before, xa == x.end() ? nullptr : &xa->second.value, after, ya->second.value);
  else if (xa != x.end())
    return fail(root, "the form removed");
  if (failed_) return;
  auto yp = y.find("Pages");
  auto xp = x.find("Pages");
  if (yp == y.end() || xp == x.end() || yp->second.text != xp->second.text) return fail(root, "the page tree replaced");
  walkPageTree(after, yp->second.value);
  if (failed_) return;
  for (auto& [n, field] : fields_) {
    if (certifiedFields_.count(n) && !meetsChange(n)) continue;  // as it was, and all it names
    judgeField(n);
    if (failed_) return;
  }
  for (uint64_t a : annotations_) {
    judgeAnnotation(a);
    if (failed_) return;
  }
  static const std::set<std::string> kFreeKeys = {"DSS", "Metadata", "Extensions"};
  const std::set<std::string> keys = keysOfEither(x, y);
  for (const std::string& key : keys) {
    if (key == "AcroForm" || key == "Pages") continue;
    auto i = x.find(key), j = y.find(key);
    const bool same = sameEntry(x, i, y, j);
    const uint8_t context = kFreeKeys.count(key) ? kFree : key == "StructTreeRoot" ? kTagging : kShown;
    if (!same && !allowed(context)) return fail(root, "the catalog's /" + key + " changed");
    if (j != y.end()) visitValue(after, j->second.value, context);
  }
}

// A later trailer changes nothing but how the file is read: every key
// beyond those is as the signed trailer has it (an /Encrypt added makes
// readers repair the file, reading objects no section names).
void LaterChangesWalk::judgeTrailer(uint32_t revision, uint32_t certifiedRevision) {
  const Entries& x = index_->trailerKeys(certifiedRevision);
  const Entries& y = index_->trailerKeys(revision);
  for (const std::string& key : keysOfEither(x, y))
    if (!sameEntry(x, x.find(key), y, y.find(key)))
      return fail(0, "a later trailer's /" + key + " added or changed");
}

// ---- the reasons in Italian ----------------------------------------------
namespace {

// A key's name as a file spells it: at most this many characters shown.
constexpr size_t kMaxShownKeyChars = 64;
// Longer reasons (a key's name that long) are not matched, so the forms'
// matching stays short whatever a file names.
constexpr size_t kMaxMatchedChars = 512;

// Each reason's English form and its Italian one. In the English form '%'
// stands for a part the walk fills in (a key, a context's words); in the
// Italian one %1 and %2 take the first and the second part. Forms are tried
// in order: the one whose literal parts say more comes first.
struct ReasonForm {
  const char* english;
  const char* italian;
};
const ReasonForm kReasonForms[] = {
    {"a later trailer's /% added or changed", "la voce /%1 del trailer di una revisione successiva aggiunta o cambiata"},
    {"a later revision names another catalog", "una revisione successiva indica un altro catalogo"},
    {"a later revision whose start is not known", "una revisione successiva di cui non si conosce l'inizio"},
    {"bytes in a later revision that are no object", "byte di una revisione successiva che non sono un oggetto"},
    {"an object a later revision's cross-reference sections name in two places",
     "un oggetto che le sezioni dei riferimenti incrociati di una revisione successiva collocano in due punti"},
    {"an object in a later revision that its section does not name",
     "un oggetto di una revisione successiva che la sua sezione non elenca"},
    {"an object in a later revision that does not read", "un oggetto di una revisione successiva che non si legge"},
    {"an object in a later revision that does not end", "un oggetto di una revisione successiva che non finisce"},
    {"an object stream in a later revision that does not read",
     "uno stream di oggetti di una revisione successiva che non si legge"},
    {"an object in a later revision's object stream that its section does not name",
     "un oggetto dello stream di oggetti di una revisione successiva che la sua sezione non elenca"},
    {"a stream in a later revision whose length does not read",
     "uno stream di una revisione successiva di cui non si legge la lunghezza"},
    {"a stream in a later revision that does not end", "uno stream di una revisione successiva che non finisce"},
    {"the work bound passed", "il limite di lavoro superato"},
    {"the document could not be compared", "il documento che non si e' potuto confrontare"},
    {"the catalog written under another generation", "il catalogo riscritto con un'altra generazione"},
    {"a signed catalog that does not read", "il catalogo firmato che non si legge"},
    {"a catalog that does not read", "un catalogo che non si legge"},
    {"the catalog's /% changed", "la voce /%1 del catalogo cambiata"},
    {"the form removed", "il modulo rimosso"},
    {"the page tree replaced", "l'albero delle pagine sostituito"},
    {"a page tree that is not an object", "un albero delle pagine che non e' un oggetto"},
    {"page tree /Kids that do not read", "le voci /Kids dell'albero delle pagine che non si leggono"},
    {"a page or page tree node added", "una pagina o un nodo dell'albero delle pagine aggiunto"},
    {"a page written under another generation", "una pagina riscritta con un'altra generazione"},
    {"a page that does not read", "una pagina che non si legge"},
    {"a signed page's /Annots that does not read", "la voce /Annots di una pagina firmata che non si legge"},
    {"a page's /Annots that does not read", "la voce /Annots di una pagina che non si legge"},
    {"a page's /% changed", "la voce /%1 di una pagina cambiata"},
    {"too many pages", "troppe pagine"},
    {"too many objects", "troppi oggetti"},
    {"the signed form's /DR does not read", "la voce /DR del modulo firmato che non si legge"},
    {"the form's /DR does not read", "la voce /DR del modulo che non si legge"},
    {"the form's /DR /% changed", "la voce /DR /%1 del modulo cambiata"},
    {"a resource of the form's /DR changed", "una risorsa della voce /DR del modulo cambiata"},
    {"a category of the form's /DR removed", "una categoria della voce /DR del modulo rimossa"},
    {"the form's /NeedAppearances set", "la voce /NeedAppearances del modulo impostata"},
    {"the form's /% changed", "la voce /%1 del modulo cambiata"},
    {"a field removed from the form", "un campo rimosso dal modulo"},
    {"a field reached through two parents", "un campo raggiunto da due genitori"},
    {"a field written under another generation", "un campo riscritto con un'altra generazione"},
    {"a field that does not read", "un campo che non si legge"},
    {"an object made a signature field", "un oggetto esistente reso campo firma"},
    {"a field added", "un campo aggiunto"},
    {"a later signature's field carries /%", "il campo di una firma successiva con la voce /%1"},
    {"a signature field naming an earlier signature's dictionary",
     "un campo firma che indica il dizionario di una firma precedente"},
    {"a field's widget added to a page", "il widget di un campo aggiunto a una pagina"},
    {"a field's /% changed (%)", "la voce /%1 di un campo cambiata (%2)"},
    {"a field's % changed", "la voce /%1 di un campo cambiata"},
    {"a widget's page changed", "la pagina del widget di un campo cambiata"},
    {"a widget outside the form", "un widget fuori dal modulo"},
    {"a widget removed from its page", "un widget tolto dalla sua pagina"},
    {"an annotation added or changed", "un'annotazione aggiunta o cambiata"},
    {"an annotation written in a page changed", "un'annotazione scritta nella pagina cambiata"},
    {"an annotation that does not read", "un'annotazione che non si legge"},
    {"an annotation added", "un'annotazione aggiunta"},
    {"an annotation removed", "un'annotazione rimossa"},
    {"an object made an annotation", "un oggetto esistente reso annotazione"},
    {"the file an annotation attaches replaced (/%)", "il file allegato a un'annotazione sostituito (/%1)"},
    {"what an annotation does added or changed (/%)", "l'azione di un'annotazione aggiunta o cambiata (/%1)"},
    {"an annotation that acts written in a page", "un'annotazione con un'azione scritta nella pagina"},
    {"a structure element added for what is not a later signature",
     "un elemento della struttura aggiunto per cio' che non e' una firma successiva"},
    {"a structure element made of another object", "un elemento della struttura fatto di un altro oggetto"},
    {"a structure element's /% changed", "la voce /%1 di un elemento della struttura cambiata"},
    {"an array of the structure tree changed", "un array dell'albero della struttura cambiato"},
    {"a number tree of the structure tree changed", "un albero numerico dell'albero della struttura cambiato"},
    {"an object written under another generation", "un oggetto riscritto con un'altra generazione"},
    {"an object of % changed", "un oggetto cambiato (%1)"},
    {"% added", "un elemento aggiunto (%1)"},
};

// The words contextText gives, in Italian.
const ReasonForm kContextWords[] = {
    {"a signature field", "un campo firma"},
    {"a document time-stamp", "una marca temporale del documento"},
    {"a field's value or appearance", "il valore o l'aspetto di un campo"},
    {"an annotation", "un'annotazione"},
    {"validation data or metadata", "dati di validazione o metadati"},
    {"a field locked by a signature", "un campo bloccato da una firma"},
    {"the structure tree", "l'albero della struttura"},
    {"what the document shows", "cio' che il documento mostra"},
};

// Whether text has the English form, each '%' taking one or more
// characters (the shortest that lets the rest match); parts gets them.
bool matchesForm(std::string_view form, std::string_view text, std::vector<std::string_view>* parts) {
  const size_t hole = form.find('%');
  if (hole == std::string_view::npos) return form == text;
  if (text.substr(0, hole) != form.substr(0, hole)) return false;
  const std::string_view rest = form.substr(hole + 1);
  for (size_t end = hole + 1; end <= text.size(); ++end) {
    std::vector<std::string_view> tail;
    if (matchesForm(rest, text.substr(end), &tail)) {
      parts->push_back(text.substr(hole, end - hole));
      parts->insert(parts->end(), tail.begin(), tail.end());
      return true;
    }
  }
  return false;
}

// A filled-in part: a context's words in Italian, else a key's name shown.
std::string reasonPart(std::string_view part) {
  for (const ReasonForm& c : kContextWords)
    if (part == c.english) return c.italian;
  return text::shownText(part, kMaxShownKeyChars);
}

}  // namespace

std::string changeText(const std::string& what) {
  for (const ReasonForm& f : kReasonForms) {
    if (what.size() > kMaxMatchedChars) break;
    std::vector<std::string_view> parts;
    if (!matchesForm(f.english, what, &parts)) continue;
    std::string out;
    for (const char* p = f.italian; *p; ++p) {
      if (p[0] == '%' && (p[1] == '1' || p[1] == '2')) {
        const size_t i = static_cast<size_t>(p[1] - '1');
        if (i < parts.size()) out += reasonPart(parts[i]);
        ++p;
      } else {
        out += *p;
      }
    }
    return out;
  }
  return "una modifica che la firma non consente";
}

}  // namespace pdf
