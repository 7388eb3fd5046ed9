"""Plays the enclave gateway's part for the examples: a room compiled by the module is
stored as the gateway would store it, and handed back in the gateway's answer to a
retrieve request. The module's response decompiler then verifies the room by compiling
the stored high-level document again and comparing the result with the stored room.

Only the few lines of protobuf framing this needs are written out here, so the examples
run with nothing installed but the module.
"""
import json


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def without_length(delimited):
    """The body of a length-delimited message (a varint byte count, then the body)."""
    length, shift, position = 0, 0, 0
    while True:
        byte = delimited[position]
        position += 1
        length |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            break
    body = delimited[position:]
    if len(body) != length:
        raise ValueError("not one length-delimited message")
    return body


def field(number, payload):
    """A length-delimited field: key (wire type 2), byte count, bytes."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def retrieve_response(compiled_room, high_level):
    """The gateway's answer to a retrieve request for a room published with the module's
    compiled room (length-delimited, as the compile functions return it) and its
    high-level document: OrxResponse.retrieve_data_room_response (3) holding the room (1)
    and the high-level representation (3)."""
    answer = field(1, without_length(compiled_room)) + field(3, high_level.encode("utf-8"))
    body = field(3, answer)
    return varint(len(body)) + body


# A UserAuth with no fields, length-delimited: what a request carries when the caller's
# identity does not matter to the example.
NO_USER_AUTH = b"\x00"


def publish_and_retrieve(document, room, compile_request, decompile_response, room_id_hex):
    """Compiles the request that publishes `document` and verifies the room through the
    gateway's answer to a retrieve request: the decompiler compiles the stored document
    again and refuses the answer unless both rooms are equal."""
    publish = {"publishDataRoom": {"dataRoom": json.loads(document), "showOrganizationLogo": False,
                                   "requirePassword": False}}
    request = compile_request(json.dumps(publish), NO_USER_AUTH)
    print("publish request for the gateway: %d bytes" % len(request))
    retrieve = json.dumps({"retrieveDataRoom": {"dataRoomIdHex": room_id_hex}})
    answer = decompile_response(retrieve, retrieve_response(room, document))
    print("retrieved room verified: %s" % ("ok" if document in answer else "differs"))
