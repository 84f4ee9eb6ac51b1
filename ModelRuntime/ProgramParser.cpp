/*
 * Turns program text into a Program tree by recursive descent over a ProgramLexer that can look up
 * to three tokens ahead. program() reads the header, an optional program attribute block (parsed
 * and then dropped) and the functions. Each function owns a block of statements, and statements
 * carry argument bindings, attribute blocks and nested blocks that call back into statement().
 * Types, values and literals are parsed by type(), value() and literal(), and a tensor-typed
 * literal is turned into a Tensor at once by flatten() and decode(). A single depth_ counter,
 * raised by enter() and lowered when each recursive rule returns, bounds the combined nesting of
 * all of these rules.
 */
#include <cmath>

#include "ModelRuntime/Half.h"
#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/ProgramLexer.h"
#include "ModelRuntime/ProgramText.h"

namespace modelruntime {

namespace {

// Limit on the combined depth of statements, types, literals and values; the tests show 200 nested
// brackets and 100 nested BLOBFILE values both stopping here.
constexpr int kMaxDepth = 64;

// One instance parses one text: program() consumes the token stream, so it is called once per
// Parser.
class Parser {
 public:
  Parser(std::string_view text, const std::string& fileName) : lex_(text, fileName) {}

  // The version is whatever token follows 'program(', taken without checking its kind, so both
  // '1.0' and '1.3' arrive as their spelling.
  Program program() {
    Program result;
    expectIdent("program");
    expect("(");
    result.version = lex_.next().text;
    expect(")");
    if (isPunct("[")) {
      attributeBlock(0);
    }
    expect("{");
    // Only '}' ends this loop; at the end of input, function() fails on its 'func' check, as the
    // test that stops after '{' shows.
    while (!isPunct("}")) {
      result.functions.push_back(function());
    }
    expect("}");
    if (lex_.peek().kind != Token::Kind::End) {
      fail("unexpected text after the program");
    }
    return result;
  }

 private:
  // Errors cite the line of the token not yet consumed, i.e. whatever stands where something else
  // was expected; a missing ';' at the end of a line is therefore reported on the following line.
  [[noreturn]] void fail(const std::string& problem) { lex_.fail(lex_.peek().line, problem); }

  bool isPunct(std::string_view p, std::size_t ahead = 0) {
    const Token& t = lex_.peek(ahead);
    return t.kind == Token::Kind::Punct && t.text == p;
  }

  bool isIdent(std::size_t ahead = 0) { return lex_.peek(ahead).kind == Token::Kind::Identifier; }

  void expect(std::string_view p) {
    if (!isPunct(p)) {
      fail("expected '" + std::string(p) + "' but found '" + lex_.peek().text + "'");
    }
    lex_.next();
  }

  void expectIdent(std::string_view word) {
    if (!isIdent() || lex_.peek().text != word) {
      fail("expected '" + std::string(word) + "'");
    }
    lex_.next();
  }

  std::string identifier() {
    if (!isIdent()) {
      fail("expected a name but found '" + lex_.peek().text + "'");
    }
    return lex_.next().text;
  }

  // Each rule that calls enter() lowers depth_ again on its normal return; a failure throws and
  // abandons the whole parse, so the count is not restored then.
  void enter() {
    if (++depth_ > kMaxDepth) {
      fail("nesting too deep");
    }
  }

  // The line is taken before 'func' is consumed, so it is the line of the keyword.
  Function function() {
    Function f;
    f.line = lex_.peek().line;
    expectIdent("func");
    f.name = identifier();
    expect("<");
    f.opset = identifier();
    expect(">");
    expect("(");
    f.params = paramList();
    expect(")");
    if (isPunct("[")) {
      f.attributes = attributeBlock(0);
    }
    f.body = blockBody();
    expect(";");
    return f;
  }

  // Accepts an empty list, stops at the first item not followed by a comma and leaves ')' to the
  // caller; a trailing comma is accepted because the loop checks for ')' again.
  std::vector<Param> paramList() {
    std::vector<Param> params;
    while (!isPunct(")")) {
      Param p;
      p.type = type();
      p.name = identifier();
      params.push_back(std::move(p));
      if (!isPunct(",")) {
        break;
      }
      lex_.next();
    }
    return params;
  }

  // The output list after '->' holds plain names, not typed parameters.
  Block blockBody() {
    Block block;
    expect("{");
    while (!isPunct("}")) {
      block.operations.push_back(statement());
    }
    expect("}");
    expect("->");
    expect("(");
    while (!isPunct(")")) {
      block.outputs.push_back(identifier());
      if (!isPunct(",")) {
        break;
      }
      lex_.next();
    }
    expect(")");
    return block;
  }

  // Accepts three shapes: 'op(args)' with no outputs, 'type name, type name = op(args)', and the
  // same output list wrapped in parentheses.
  Operation statement() {
    enter();
    Operation op;
    op.line = lex_.peek().line;
    // An identifier directly followed by '(' can only be a call: an output starts with a type, and
    // a type name is followed by '<' or by the output's name. Example: 'write_state(' is a call,
    // while 'int32 ax' and 'tensor<' are outputs.
    const bool callOnly = isIdent() && isPunct("(", 1);
    if (!callOnly) {
      const bool parenthesized = isPunct("(");
      if (parenthesized) {
        lex_.next();
      }
      while (true) {
        Param out;
        out.type = type();
        out.name = identifier();
        op.outputs.push_back(std::move(out));
        if (!isPunct(",")) {
          break;
        }
        lex_.next();
      }
      if (parenthesized) {
        expect(")");
      }
      expect("=");
    }
    op.type = identifier();
    expect("(");
    while (!isPunct(")")) {
      std::string name = identifier();
      expect("=");
      // A repeated argument is an error; assigning into the map would otherwise keep only the last
      // one.
      if (op.arguments.count(name)) {
        fail("argument '" + name + "' given twice");
      }
      op.arguments[name] = binding();
      if (!isPunct(",")) {
        break;
      }
      lex_.next();
    }
    expect(")");
    if (isPunct("[")) {
      op.attributes = attributeBlock(op.line);
    }
    // Each following '(' or '{' opens one nested block with optional typed inputs; the while_loop
    // in the tests carries two, one for the condition and one for the body. The inputs parsed here
    // are moved onto the block that blockBody builds.
    while (isPunct("(") || isPunct("{")) {
      Block block;
      if (isPunct("(")) {
        lex_.next();
        block.inputs = paramList();
        expect(")");
      }
      Block body = blockBody();
      body.inputs = std::move(block.inputs);
      op.blocks.push_back(std::move(body));
    }
    expect(";");
    --depth_;
    return op;
  }

  // A binding item is an inline value when the identifier is followed by '<' (as in
  // 'tensor<...>(...)') or '(' (as in 'fp16(...)'); otherwise it names a variable.
  bool startsValue(std::size_t ahead = 0) {
    return isIdent(ahead) && (isPunct("<", ahead + 1) || isPunct("(", ahead + 1));
  }

  BindingItem bindingItem() {
    if (startsValue()) {
      return value();
    }
    return identifier();
  }

  // A parenthesized binding sets isTuple even with one item, so 'loop_vars = (i0)' stays distinct
  // from 'x = i0'.
  Binding binding() {
    Binding b;
    if (isPunct("(")) {
      lex_.next();
      b.isTuple = true;
      while (!isPunct(")")) {
        b.items.push_back(bindingItem());
        if (!isPunct(",")) {
          break;
        }
        lex_.next();
      }
      expect(")");
      return b;
    }
    b.items.push_back(bindingItem());
    return b;
  }

  // The int parameter is unused. A repeated attribute name overwrites the earlier value, unlike
  // arguments, which are rejected when repeated.
  std::map<std::string, Value> attributeBlock(int) {
    std::map<std::string, Value> attributes;
    expect("[");
    while (!isPunct("]")) {
      std::string name = identifier();
      expect("=");
      attributes[name] = value();
      if (!isPunct(",")) {
        break;
      }
      lex_.next();
    }
    expect("]");
    return attributes;
  }

  // '?' gives -1 for an unknown size. Otherwise the token must be a number spelling whose value is
  // whole and between 0 and 1e12, so '2.5', '-1' or a name such as 'x' fail. The token is consumed
  // first so the error cites its own line.
  std::int64_t dimension() {
    if (isPunct("?")) {
      lex_.next();
      return -1;
    }
    const Token t = lex_.next();
    bool ok = false;
    const double d = parseNumber(t.text, &ok);
    if (t.kind != Token::Kind::Number || !ok || d < 0 || d != std::floor(d) || d > 1e12) {
      lex_.fail(t.line, "bad dimension '" + t.text + "'");
    }
    return static_cast<std::int64_t>(d);
  }

  DType dtype() {
    const Token t = lex_.next();
    const auto type = dtypeFromName(t.text);
    if (t.kind != Token::Kind::Identifier || !type) {
      lex_.fail(t.line, "unknown element type '" + t.text + "'");
    }
    return *type;
  }

  // Accepts tensor<dtype, [dims]>, state/list/tuple/dict<type, ...>, or a bare dtype name, which
  // leaves dims empty and so gives rank zero (the 1.3 form 'int32 ax'). For list, each item after
  // the first comma is a dimension, not a type: list<tensor<int32, [2]>, ?> gives one child and
  // dims {-1}.
  TypeSpec type() {
    enter();
    TypeSpec declared;
    const std::string word = identifier();
    if (word == "tensor") {
      expect("<");
      declared.dtype = dtype();
      expect(",");
      expect("[");
      // An empty '[]' leaves dims empty, giving a rank-zero tensor.
      while (!isPunct("]")) {
        declared.dims.push_back(dimension());
        if (!isPunct(",")) {
          break;
        }
        lex_.next();
      }
      expect("]");
      expect(">");
    } else if (word == "state" || word == "list" || word == "tuple" || word == "dict") {
      declared.kind = word == "state"   ? TypeSpec::Kind::State
                      : word == "list"  ? TypeSpec::Kind::List
                      : word == "tuple" ? TypeSpec::Kind::Tuple
                                        : TypeSpec::Kind::Dict;
      expect("<");
      declared.children.push_back(type());
      while (isPunct(",")) {
        lex_.next();
        if (declared.kind == TypeSpec::Kind::List) {
          declared.dims.push_back(dimension());
        } else {
          declared.children.push_back(type());
        }
      }
      expect(">");
    } else {
      const auto scalar = dtypeFromName(word);
      if (!scalar) {
        fail("unknown type '" + word + "'");
      }
      declared.dtype = *scalar;
    }
    --depth_;
    return declared;
  }

  // Numbers and inf/nan keep their spelling and the default kind; decode converts them later with
  // parseNumber. Brackets, braces and parentheses nest literals of any kind.
  Literal literal() {
    enter();
    Literal lit;
    const Token& t = lex_.peek();
    if (t.kind == Token::Kind::Punct && (t.text == "[" || t.text == "{" || t.text == "(")) {
      // The opening text is copied before advancing, so it does not depend on the lexer's buffered
      // token staying in place.
      const std::string open = t.text;
      const std::string close = open == "[" ? "]" : open == "{" ? "}" : ")";
      lit.kind = open == "["   ? Literal::Kind::List
                 : open == "{" ? Literal::Kind::Brace
                               : Literal::Kind::Paren;
      lex_.next();
      while (!isPunct(close)) {
        lit.items.push_back(literal());
        if (!isPunct(",")) {
          break;
        }
        lex_.next();
      }
      expect(close);
    } else if (t.kind == Token::Kind::Number) {
      lit.text = lex_.next().text;
    } else if (t.kind == Token::Kind::String) {
      lit.kind = Literal::Kind::String;
      lit.text = lex_.next().text;
    } else if (t.kind == Token::Kind::Identifier && (t.text == "true" || t.text == "false")) {
      lit.kind = Literal::Kind::Bool;
      lit.text = lex_.next().text;
    } else if (t.kind == Token::Kind::Identifier && (t.text == "inf" || t.text == "nan")) {
      lit.text = lex_.next().text;
    } else {
      fail("unexpected '" + t.text + "' in a literal");
    }
    --depth_;
    return lit;
  }

  // A value is a type followed by a parenthesized payload: either BLOBFILE(path = ..., offset =
  // ...) or a literal. A tensor-typed literal is decoded at once, so later stages find numbers in
  // v.tensor rather than spellings.
  Value value() {
    enter();  // BLOBFILE fields are values themselves
    Value v;
    v.line = lex_.peek().line;
    v.type = type();
    expect("(");
    if (isIdent() && lex_.peek().text == "BLOBFILE") {
      lex_.next();
      expect("(");
      BlobRef ref;
      bool havePath = false;
      bool haveOffset = false;
      while (!isPunct(")")) {
        const std::string field = identifier();
        expect("=");
        // Each field is itself a full value, so a path can nest further BLOBFILE values; the depth
        // limit ends such chains.
        Value inner = value();
        // The path must be a string value, whose text decode has placed in tensor.s. The offset
        // must be a plain number literal. Fields may come in either order, and a repeated field
        // overwrites the earlier one.
        if (field == "path" && inner.tensor.dtype == DType::String) {
          ref.path = inner.tensor.s;
          havePath = true;
        } else if (field == "offset" && inner.literal.kind == Literal::Kind::Number) {
          bool ok = false;
          const double offset = parseNumber(inner.literal.text, &ok);
          // The 9.0e15 cap stays below 2^53 (about 9.007e15), the range in which every whole
          // number is exact in a double, so the conversion below loses nothing.
          if (!ok || offset < 0 || offset != std::floor(offset) || offset > 9.0e15) {
            lex_.fail(v.line, "bad blob offset");
          }
          ref.offset = static_cast<std::uint64_t>(offset);
          haveOffset = true;
        } else {
          lex_.fail(v.line, "bad BLOBFILE field '" + field + "'");
        }
        if (!isPunct(",")) {
          break;
        }
        lex_.next();
      }
      expect(")");
      if (!havePath || !haveOffset) {
        lex_.fail(v.line, "BLOBFILE needs a path and an offset");
      }
      if (v.type.kind != TypeSpec::Kind::Tensor) {
        lex_.fail(v.line, "BLOBFILE value must be a tensor");
      }
      // A blob has no literal from which a '?' dimension could be filled, unlike decode, so every
      // dimension must already be known.
      for (std::int64_t d : v.type.dims) {
        if (d < 0) {
          lex_.fail(v.line, "BLOBFILE tensor needs a known shape");
        }
      }
      v.blob = ref;
    } else {
      v.literal = literal();
      if (v.type.kind == TypeSpec::Kind::Tensor) {
        try {
          v.tensor = decode(v.type, v.literal, v.line);
        } catch (const ModelRuntimeError& error) {
          if (error.code() == ModelRuntimeErrorCase::loadFailed) {
            throw;
          }
          lex_.fail(v.line, problemText(error));  // a shape beyond what a tensor can hold
        }
      }
    }
    expect(")");
    --depth_;
    return v;
  }

  // Walks a literal depth-first, collecting non-List leaves in row-major order and recording each
  // List level's length in shape. The first list seen at a level fixes its length. A later list of
  // another length, or a leaf above the deepest level recorded so far, sets ragged. Example:
  // [[1,2],[3,4]] gives shape {2,2} and leaves 1,2,3,4, while [[1,2],3] sets ragged on reaching 3
  // at level 1.
  static void flatten(const Literal& lit, std::vector<const Literal*>& leaves, Shape& shape,
                      std::size_t level, bool& ragged) {
    if (lit.kind != Literal::Kind::List) {
      if (level < shape.size()) {
        ragged = true;
      }
      leaves.push_back(&lit);
      return;
    }
    if (level == shape.size()) {
      shape.push_back(static_cast<std::int64_t>(lit.items.size()));
    } else if (shape[level] != static_cast<std::int64_t>(lit.items.size())) {
      ragged = true;
    }
    for (const Literal& item : lit.items) {
      flatten(item, leaves, shape, level + 1, ragged);
    }
  }

  // Compares the literal's rank with the declared one. If any declared dimension is '?', the whole
  // shape is taken from the literal instead: tensor<int32, [?]>([1,2,3]) gets shape {3}.
  Tensor decode(const TypeSpec& type, const Literal& lit, int line) {
    std::vector<const Literal*> leaves;
    Shape nested;
    bool ragged = false;
    flatten(lit, leaves, nested, 0, ragged);
    Shape shape = type.dims;
    bool known = true;
    for (std::int64_t d : shape) {
      known = known && d >= 0;
    }
    if (ragged || nested.size() != shape.size()) {
      lex_.fail(line, "literal does not match its declared rank");
    }
    if (!known) {
      shape = nested;
    }
    Tensor tensor;
    // A string tensor must be a single string leaf and stores only that text, and the shape
    // comparison below is skipped for it.
    if (type.dtype == DType::String) {
      if (leaves.size() != 1 || leaves[0]->kind != Literal::Kind::String) {
        lex_.fail(line, "string values must be single strings");
      }
      tensor.dtype = DType::String;
      tensor.shape = shape;
      tensor.s = leaves[0]->text;
      return tensor;
    }
    if (nested != shape) {
      lex_.fail(line, "literal has shape " + shapeText(nested) + " but its type says " +
                          shapeText(shape));
    }
    // resize sizes the storage from the shape, and the leaves fill it in row-major order.
    tensor.resize(type.dtype, shape);
    for (std::size_t k = 0; k < leaves.size(); ++k) {
      const Literal& leaf = *leaves[k];
      double number = 0;
      // Bools become 1 and 0. String, brace and parenthesis leaves are rejected in numeric
      // tensors.
      if (leaf.kind == Literal::Kind::Bool) {
        number = leaf.text == "true" ? 1 : 0;
      } else if (leaf.kind == Literal::Kind::Number) {
        bool ok = false;
        number = parseNumber(leaf.text, &ok);
      } else {
        lex_.fail(line,
                  "expected a number in a " + std::string(dtypeName(type.dtype)) + " literal");
      }
      // Float dtypes go through float, and fp16 is then rounded to the nearest half value but
      // still stored as a float. Example: 0x1.52cp+2 is 5.29296875, which half holds exactly, so
      // it survives unchanged.
      if (tensor.isFloat()) {
        const float widened = static_cast<float>(number);
        tensor.f[k] = type.dtype == DType::Fp16 ? roundToHalf(widened) : widened;
      } else {
        // Integer dtypes need whole numbers. An infinity passes this test because floor leaves it
        // unchanged, and the clamp below then bounds it.
        if (std::isnan(number) || number != std::floor(number)) {
          lex_.fail(line,
                    "expected an integer in a " + std::string(dtypeName(type.dtype)) + " literal");
        }
        // Values are clamped to [-2^31, 2^32-1], and the int32 cast keeps the low 32 bits, so a
        // uint32 4294967295 is stored as -1.
        const double clamped = std::fmin(std::fmax(number, -2147483648.0), 4294967295.0);
        tensor.i[k] = static_cast<std::int32_t>(static_cast<std::int64_t>(clamped));
      }
    }
    return tensor;
  }

  ProgramLexer lex_;
  int depth_ = 0;
};

}  // namespace

// Each call builds a fresh Parser, so depth and lookahead never carry over from one text to the
// next.
Program parseProgram(std::string_view text, const std::string& fileName) {
  Parser parser(text, fileName);
  return parser.program();
}

}  // namespace modelruntime
